#pragma once
// Test support: counts that show leaks of child-process handling, the descriptors this process
// has open and its exited children that nobody has reaped.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// Calls `f(pid, state, ppid, pgrp)` for every process of the machine.
template <typename F>
void for_each_process(F&& f) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
        f(std::atoi(e.path().filename().c_str()), state, ppid, pgrp);
    }
}

inline bool is_dead(char state) { return state == 'Z' || state == 'X'; }

// Children of this process that have exited but were not reaped.
inline int zombie_children() {
    int count = 0;
    const pid_t self = ::getpid();
    for_each_process([&](pid_t, char state, int ppid, int) { count += ppid == self && state == 'Z'; });
    return count;
}

// Processes of process group `pgid` that are alive (zombies not counted), whoever their parent.
inline int live_in_group(pid_t pgid) {
    int count = 0;
    for_each_process([&](pid_t, char state, int, int pgrp) { count += pgrp == pgid && !is_dead(state); });
    return count;
}

// Whether process `pid` is alive (a zombie is not).
inline bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && !is_dead(line[close + 2]);
}

// Polls `done` every few milliseconds until it holds or `limit` has passed; its last answer.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return done();
        ::usleep(5000);
    }
    return true;
}

}  // namespace velkor::testing
