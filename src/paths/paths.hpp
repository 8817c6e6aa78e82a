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

}  // namespace velkor::paths
