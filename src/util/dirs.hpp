#pragma once
// Creating folders with their permission bits set from the start.

#include <sys/types.h>

#include <filesystem>

namespace velkor::util {

// Creates `dir` and its missing parents (mkdir -p): the folder itself with `mode` and missing
// parents with `parent_mode`, both given to mkdir, so no folder is ever open to others for a
// moment whatever the umask does to wider modes. A folder that is already there is left as it
// is. Returns 0, or the errno of the failing step: EEXIST when `dir` itself is taken by something
// that is not a folder, ENOTDIR when one of its parents is.
int create_dir_all(const std::filesystem::path& dir, mode_t mode, mode_t parent_mode = 0777);

}  // namespace velkor::util
