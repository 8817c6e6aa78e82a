// velkor-tether: runs one program for the application that started it and ends that program's
// whole process group when the application ends, however it ends (a crash or SIGKILL included,
// which leave the application no moment to end anything itself).
//
//   velkor-tether <application pid> <grace in ms> <program path> <argv[0]> [arguments...]
//
// Started by util::ChildProcess (process.cpp) as the leader of a new process group, with:
//   - descriptor 3: the read end of a pipe whose write end only the application holds (opened
//     close-on-exec, and no child of ours inherits it). It reaches end of input when the kernel
//     closes the application's descriptors, that is when the application has ended;
//   - descriptor 4: where the tether tells the application about the program: first one int, 0
//     once it runs, or the errno of its failed exec (the tether then exits with status 127); then,
//     once the program has exited, a second int, its wait status (as waitpid gives it).
//
// The program runs as the tether's child in the same group; its standard streams are the
// tether's, whose own copies are then let go. The application learns how the program ended from
// the second int, as soon as it has ended. The tether itself stays as long as anything of the
// group is alive, whether the program ended by itself or the application is ending the group (a
// SIGTERM to the tether does not end it), so the group is watched until its end: a job the
// program left behind never outlives the application. When the group is empty the tether exits
// as the program did (same exit status, or killed by the same signal). Once the application has
// ended, the tether sends SIGTERM to the group, waits up to the grace for its processes to go,
// and sends SIGKILL to whatever is left (itself included).
//
// Only plain system calls are used; nothing here allocates after the program has started.

#include "util/group_scan.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLifeline = 3;
constexpr int kReport = 4;
// The signal the kernel sends when the thread that started the tether ends. That thread may be
// one of several in the application, so the signal alone proves nothing: the parent is asked.
constexpr int kParentGone = SIGUSR1;

pid_t g_parent = 0;
long g_grace_ms = 1000;

long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// One int to the application (which may have stopped listening: SIGPIPE is not taken then).
void say(int value) {
    const char* p = reinterpret_cast<const char*>(&value);
    std::size_t left = sizeof value;
    while (left > 0) {
        const ssize_t n = ::write(kReport, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The last thing said: the program's start failed, or how it ended.
void say_last(int value) {
    say(value);
    ::close(kReport);
}

// Another process of this group (which this process leads) is still alive; zombies do not count.
bool others_alive() {
    const pid_t self = ::getpid();
    return velkor::util::process_groups::group_has_live_member(self, self);
}

void reap_children() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The application has ended: the group goes as at the application's own end.
[[noreturn]] void end_group() {
    ::kill(0, SIGTERM);  // this process has SIGTERM blocked
    const long give_up = now_ms() + g_grace_ms;
    for (;;) {
        reap_children();
        if (!others_alive()) ::_exit(0);
        if (now_ms() >= give_up) break;
        ::usleep(10'000);
    }
    ::kill(0, SIGKILL);
    ::_exit(1);
}

// Ends this process the way the program ended.
[[noreturn]] void exit_as(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);  // the program's core, if any, is already written
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);  // a signal whose default is to be ignored
    }
    ::_exit(1);
}

bool parent_gone() { return ::getppid() != g_parent; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: velkor-tether <application pid> <grace in ms> <program> <argv[0]> [arguments...]\n");
        return 2;
    }
    g_parent = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
    g_grace_ms = std::strtol(argv[2], nullptr, 10);
    if (g_parent <= 1 || g_grace_ms < 0 || g_grace_ms > 60'000) {
        std::fprintf(stderr, "velkor-tether: bad application pid or grace\n");
        return 2;
    }
    ::fcntl(kReport, F_SETFD, FD_CLOEXEC);
    ::fcntl(kLifeline, F_SETFD, FD_CLOEXEC);

    // Signals are taken through a descriptor, so none is missed between the checks below.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, kParentGone);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &watched, &before);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    ::prctl(PR_SET_PDEATHSIG, kParentGone);
    pollfd lifeline{kLifeline, POLLIN, 0};
    if (signals < 0 || parent_gone() || ::poll(&lifeline, 1, 0) != 0) {
        // Nobody is left to run the program for (or it could not be watched).
        say_last(signals < 0 ? errno : ECHILD);
        return 127;
    }

    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        say_last(errno);
        return 127;
    }
    const pid_t program = ::fork();
    if (program < 0) {
        say_last(errno);
        return 127;
    }
    if (program == 0) {
        // The program gets the standard streams and the signal mask the tether was started with,
        // and none of its other descriptors.
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        // (The pipe's write end lies above 4: descriptors 3 and 4 were taken before it.)
        ::syscall(SYS_close_range, 3U, static_cast<unsigned>(started[1] - 1), 0U);
        ::syscall(SYS_close_range, static_cast<unsigned>(started[1] + 1), UINT_MAX, 0U);
        ::execv(argv[3], argv + 4);
        const int err = errno;
        [[maybe_unused]] const auto n = ::write(started[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(started[1]);
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(started[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(started[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
        }
        say_last(exec_error);
        return 127;
    }
    // The program's exit is told on descriptor 4, which the application may have closed by then.
    ::signal(SIGPIPE, SIG_IGN);
    say(0);

    // The program holds the standard streams now; the tether keeps none of them open.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
    }

    // Once the program has exited, the rest of the group is looked at until it is gone: soon
    // after the exit or a SIGTERM, then less and less often.
    constexpr int kFirstLook = 5;
    constexpr int kLongestPause = 200;
    int pause = kFirstLook;
    int program_status = 0;
    bool program_exited = false;
    pollfd watch[2] = {{kLifeline, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(watch, 2, program_exited ? pause : -1);
        if (n < 0 && errno != EINTR) end_group();
        if (n > 0 && watch[0].revents != 0) end_group();
        if (n > 0 && watch[1].revents != 0) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (static_cast<int>(info.ssi_signo) == kParentGone && parent_gone()) end_group();
                if (static_cast<int>(info.ssi_signo) == SIGTERM) pause = kFirstLook;
            }
        } else if (n == 0) {
            pause = pause * 2 < kLongestPause ? pause * 2 : kLongestPause;
        }
        if (parent_gone()) end_group();
        if (!program_exited) {
            int status = 0;
            pid_t r = 0;
            do {
                r = ::waitpid(program, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r == program) {
                program_exited = true;
                program_status = status;
                say_last(status);
            }
        }
        // (The program is the tether's only child: nothing else is reaped here, so its status
        // cannot be lost to a reap of any child.)
        if (program_exited && !others_alive()) exit_as(program_status);
    }
}
