/*
 * Climbs from the wanted folder to its nearest existing ancestor, then creates the missing levels
 * downwards.
 */
#include "util/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace velkor::util {

int create_dir_all(const std::filesystem::path& dir, mode_t mode, mode_t parent_mode) {
    if (dir.empty()) return 0;
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return p == dir ? EEXIST : ENOTDIR;
            break;
        }
        missing.push_back(p);
        // The root is its own parent, so without this the climb would not end.
        if (p == p.parent_path()) break;
    }
    // With only a present, a/b/c is collected as a/b/c, a/b, hence the reverse order.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), *it == dir ? mode : parent_mode) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

}  // namespace velkor::util
