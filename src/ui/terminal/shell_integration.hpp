// Start-up files of the program's own that make bash and zsh report their working directory
// (OSC 7) before every prompt, and define the functions that RUN types (they enter the proposal's
// directory, keep the command in the history and report its end and exit status). The user's own start-up files are never edited: the bash file
// replays the login chain, the zsh folder forwards to the user's files. Rewritten at every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velkor::ui::terminal {

// The data folder the integration lives under: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> applicationSupportFolder();

// The full path of the bash rc file, or nothing when any step failed.
std::optional<std::filesystem::path> writeBashIntegration();
// The zsh integration folder (ZDOTDIR), or nothing when any step failed.
std::optional<std::filesystem::path> writeZshIntegration();

namespace integration_text {
std::string_view bashrc();
std::string_view zshenv();
std::string_view zprofile();
std::string_view zshrc();
std::string_view zlogin();
}  // namespace integration_text

}  // namespace velkor::ui::terminal
