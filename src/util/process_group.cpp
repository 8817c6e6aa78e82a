#include "util/process_group.hpp"

#include "util/process.hpp"
#include "util/group_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace velkor::util::process_groups {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a group being ended is looked at: soon after the SIGTERM, then less and less often.
constexpr milliseconds kFirstLook{5};
constexpr milliseconds kLongestPause{200};

// The leader has exited (it is left unreaped).
bool leader_exited(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno == EINTR) continue;
        return errno == ECHILD;  // not ours any more: nothing left to wait for
    }
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void at_exit();

class Groups {
public:
    static Groups& instance() {
        static Groups* groups = new Groups();  // lives until the end of the program
        return *groups;
    }

    void track(pid_t pid) {
        std::lock_guard lock(mutex_);
        tracked_.insert(pid);
        if (owner_ == 0) {
            owner_ = ::getpid();
            std::atexit(&at_exit);
        }
    }

    void end(pid_t pid, int pidfd, milliseconds grace) {
        // The leader is not reaped, so the group's id is still its own.
        ::kill(-pid, SIGTERM);
        std::lock_guard lock(mutex_);
        tracked_.insert(pid);
        const auto now = Clock::now();
        endings_.push_back(Ending{pid, pidfd, now + grace, now + kFirstLook, kFirstLook, false});
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        wake_.notify_one();
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return endings_.size();
    }

    // Holds the lock throughout, so no leader is reaped (and its pid reused) while its group is
    // signalled.
    void end_all(milliseconds grace) {
        std::lock_guard lock(mutex_);
        if (owner_ != ::getpid()) return;  // a forked copy of the program ends nothing of ours
        for (pid_t pid : tracked_) ::kill(-pid, SIGTERM);
        const auto give_up = Clock::now() + grace;
        auto left = [this] {
            std::vector<pid_t> out;
            for (pid_t pid : tracked_)
                if (!leader_exited(pid) || has_live_members(pid)) out.push_back(pid);
            return out;
        };
        std::vector<pid_t> alive = left();
        while (!alive.empty() && Clock::now() < give_up) {
            std::this_thread::sleep_for(milliseconds(10));
            alive = left();
        }
        for (pid_t pid : alive) ::kill(-pid, SIGKILL);
    }

private:
    struct Ending {
        pid_t pid;
        int pidfd;
        Clock::time_point kill_at;
        Clock::time_point next_look;
        milliseconds pause;
        bool killed;
    };

    Groups() = default;

    // True once the leader has been reaped.
    bool look(Ending& e, Clock::time_point now) {
        const bool exited = leader_exited(e.pid);
        if (!e.killed && now >= e.kill_at) {
            ::kill(-e.pid, SIGKILL);
            e.killed = true;
        }
        // After SIGKILL nothing of the group survives for long and it is never signalled again,
        // so the leader can go as soon as it has exited.
        if (exited && (e.killed || !has_live_members(e.pid))) {
            reap(e.pid);
            ::close(e.pidfd);
            return true;
        }
        e.pause = std::min(e.pause * 2, kLongestPause);
        e.next_look = now + e.pause;
        if (!e.killed) e.next_look = std::min(e.next_look, e.kill_at);
        return false;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (endings_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto next = endings_.front().next_look;
            for (const auto& e : endings_) next = std::min(next, e.next_look);
            const auto now = Clock::now();
            if (now < next) {
                wake_.wait_until(lock, next);
                continue;
            }
            for (auto it = endings_.begin(); it != endings_.end();) {
                if (it->next_look <= now && look(*it, now)) {
                    tracked_.erase(it->pid);
                    it = endings_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    pid_t owner_ = 0;            // the process that registered the exit handler
    std::set<pid_t> tracked_;    // every group not ended and reaped yet
    std::list<Ending> endings_;  // the groups being ended
};

void at_exit() { Groups::instance().end_all(kGroupEndAtExit); }

}  // namespace

void track(pid_t pid) { Groups::instance().track(pid); }
void end(pid_t pid, int pidfd, std::chrono::milliseconds grace) { Groups::instance().end(pid, pidfd, grace); }
std::size_t pending() { return Groups::instance().pending(); }
void end_all(std::chrono::milliseconds grace) { Groups::instance().end_all(grace); }

bool has_live_members(pid_t pgid) { return group_has_live_member(pgid); }

}  // namespace velkor::util::process_groups
