#pragma once
// Test support: counts that show leaks of child-process handling, the descriptors this process
// has open and its exited children that nobody has reaped.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace velkor::testing {

inline std::size_t open_fd_count() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Children of this process that have exited but were not reaped.
inline int zombie_children() {
    int count = 0;
    const pid_t self = ::getpid();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
        if (ppid == self && state == 'Z') ++count;
    }
    return count;
}

}  // namespace velkor::testing
