#pragma once
// Small pieces shared by the vendors that run a local tool as a child process (claude-cli,
// dexlan).

#include "util/process.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace velkor::vendors {

// True when something exists at `p` (links followed); an error reading it counts as absent.
bool path_exists(const std::filesystem::path& p);

// How a child ended, for messages: "exit status N", "signal N" or "unknown status".
std::string exit_text(const util::ExitStatus& status);

}  // namespace velkor::vendors
