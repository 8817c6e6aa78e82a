// The terminal's trace: one line per traced event, written only while VELKOR_TERM_DEBUG is in the
// environment. The file lives in a private folder (mode 0700) of the user, never at a fixed name
// in a shared folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velkor::ui::terminal {

bool debugLogEnabled();
// Appends `line` (which ends in a line feed) to the trace file; does nothing while tracing is off.
void debugLog(const std::string& line);
// The trace file: <private folder>/velkor-term-debug.log.
std::filesystem::path debugLogPath();

// The user's private folder for terminal files: $VELKOR_TERM_PRIVATE_DIR when set, else
// $XDG_RUNTIME_DIR/velkor-terminal, else $XDG_STATE_HOME (~/.local/state)/velkor-terminal. Created with mode 0700;
// refused (nothing) when it exists but belongs to another user or is open to others, or is no
// folder.
std::optional<std::filesystem::path> privateFolder();
std::optional<std::filesystem::path> ensurePrivateFolder(const std::filesystem::path& folder);

// Tests: switch tracing on or off regardless of the environment.
void setDebugLogEnabledForTesting(bool enabled);

}  // namespace velkor::ui::terminal
