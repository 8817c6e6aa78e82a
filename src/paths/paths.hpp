#pragma once
// Where the core keeps its files: the data directory, the local socket inside it, and the folder
// of the earlier sandboxed (Flatpak) build, from which an old ledger is copied once.

#include "util/error.hpp"

#include <filesystem>

namespace velkor::paths {

// $VELKOR_DATA_DIR when set; else $XDG_DATA_HOME/VELKOR when that is an absolute path; else
// <home>/.local/share/VELKOR. Created when missing and set to mode 0700 on every call; a creation
// failure is logged and the path is still returned.
std::filesystem::path data_dir();
// $XDG_DATA_HOME/VELKOR when that is an absolute path, else <home>/.local/share/VELKOR; the default
// of data_dir() without the VELKOR_DATA_DIR override. No file-system access.
std::filesystem::path xdg_data_dir();
// data_dir() / "velkor.sock".
std::filesystem::path socket_path();
// <home>/.var/app/<application id>/data/VELKOR; no file-system access.
std::filesystem::path container_legacy_dir();
// container_legacy_dir() / "vault"; no file-system access.
std::filesystem::path container_legacy_vault_dir();
// The user's home: $HOME when it is an absolute path, else (HOME unset, empty or relative) the home
// directory of the passwd entry (never /tmp); empty when there is neither.
std::filesystem::path home_dir();
// Copies the old audit.db out of the legacy folder when the data directory has none.
util::Status migrate_from_container_if_needed();

// The name of the lock file that marks a data folder as owned by one running process.
inline constexpr const char* kLockFileName = "velkor.lock";

// Makes this process the one owner of the data folder `dir`: an exclusive lock (flock) on
// `dir`/velkor.lock, which then holds this process's id. The lock is held until the process ends
// (a stop and start of the daemon keep it); a second call for the same folder in this process
// succeeds at once. Fails without waiting when another process holds it, with a message that
// begins "VELKOR is already running" and names that process; a folder that refuses the lock
// file is named read-only.
util::Status hold_data_dir(const std::filesystem::path& dir);

}  // namespace velkor::paths
