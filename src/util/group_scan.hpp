#pragma once

// Whether a process group still has a live member, read from /proc with plain system calls and
// no allocation, so that velkor-tether (which links nothing of ours) uses the same scan as the
// process groups of the library.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velkor::util::process_groups {

// A process of group `pgid` other than `except` (0: none) is alive; zombies do not count.
inline bool group_has_live_member(pid_t pgid, pid_t except = 0) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    char path[300];
    char stat[1024];
    while (!found) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (except != 0 && std::strtol(entry->d_name, nullptr, 10) == except) continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything, so the fields are read
        // after its last ')'.
        const char* close = std::strrchr(stat, ')');
        if (close == nullptr) continue;
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        found = pgrp == pgid && state != 'Z' && state != 'X';
    }
    ::closedir(proc);
    return found;
}

}  // namespace velkor::util::process_groups
