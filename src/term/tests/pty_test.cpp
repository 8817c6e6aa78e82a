#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "term/pty_shell.hpp"
#include "../../../tests/support/child_checks.hpp"
#include "../../../tests/support/scoped_env.hpp"
#include "util/process.hpp"

namespace velkor::term {
namespace {

using velkor::testing::ScopedEnv;

// Everything the shell writes until it exits.
std::string read_all(const PtyShell& shell) {
    auto reader = shell.reader();
    EXPECT_TRUE(reader) << reader.error().full();
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{reader->fd(), POLLIN, 0};
        if (::poll(&p, 1, 20'000) <= 0) break;  // safety net against a hung child
        auto got = reader->read(buf);
        if (!got || *got == 0) break;
        out.append(buf, *got);
    }
    return out;
}

// Reads the shell's output until it holds `wanted`; false when the shell ends or stays silent
// first (the poll bound is only a safety net against a hung child).
bool read_until(PtyReader& reader, std::string_view wanted, std::string& out) {
    char buf[256];
    while (out.find(wanted) == std::string::npos) {
        pollfd p{reader.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20'000) <= 0) return false;
        auto got = reader.read(buf);
        if (!got || *got == 0) return false;
        out.append(buf, *got);
    }
    return true;
}

// Whether the process is gone, waiting for it as long as the safety bound allows.
bool gone_after_wait(pid_t pid) {
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Zombie children once the background reaper has finished with the shells released so far.
int zombies_after_reaping() {
    for (int i = 0; i < 3000 && (util::reaper_pending() > 0 || velkor::testing::zombie_children() > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return velkor::testing::zombie_children();
}

TEST(PtyShell, DefaultShellChoice) {
    {
        ScopedEnv shell("SHELL", nullptr);
        const std::string chosen = PtyShell::default_shell();
        if (::access("/bin/zsh", X_OK) == 0) {
            EXPECT_EQ(chosen, "/bin/zsh");
        } else {
            // zsh is missing: the login shell, else /bin/sh.
            const passwd* pw = ::getpwuid(::getuid());
            const std::string login = pw != nullptr && pw->pw_shell != nullptr ? pw->pw_shell : "";
            EXPECT_EQ(chosen, !login.empty() && ::access(login.c_str(), X_OK) == 0 ? login : "/bin/sh");
        }
    }
    {
        ScopedEnv shell("SHELL", "/bin/custom");
        EXPECT_EQ(PtyShell::default_shell(), "/bin/custom");
    }
    {
        ScopedEnv shell("SHELL", "");
        EXPECT_EQ(PtyShell::default_shell(), "");
    }
}

TEST(PtyShell, ArgumentsEnvironmentSizeAndDescriptors) {
    ScopedEnv shell("SHELL", "/nonexistent/shell");  // a given shell wins over SHELL
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    auto pty = PtyShell::spawn_with_env(
        "/bin/sh", 24, 80,
        // The descriptor check uses only the shell's built-in test: a pipeline or a glob would open
        // descriptors of the shell's own while it lists them.
        {"-c",
         "stty size; echo \"T=$TERM F=$FOO\"; "
         "for n in 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do [ -e /proc/$$/fd/$n ] && printf 'fd%s ' $n; done; "
         "echo fds-checked; echo \"$0|$1|$2\"",
         "zero", "one two"},
        {{"FOO", "bar"}, {"TERM", "dumb"}, {"FOO", "baz"}});
    ::close(leaked);
    ASSERT_TRUE(pty) << pty.error().full();
    const std::string out = read_all(*pty);
    EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("T=dumb F=baz\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nfds-checked\r\n"), std::string::npos) << out;  // no descriptor beyond 0-2
    EXPECT_NE(out.find("zero|one two|\r\n"), std::string::npos) << out;
}

TEST(PtyShell, ShellLeadsASessionWithTheTerminalAsControllingTerminal) {
    // Fields 6 and 7 of /proc/<pid>/stat: the session and the controlling terminal's number.
    auto pty = PtyShell::spawn_with_env("/bin/sh", 24, 80,
                                        {"-c", "set -- $(cat /proc/$$/stat); echo \"pid=$$ sid=$6 tty=$7\""}, {});
    ASSERT_TRUE(pty) << pty.error().full();
    const std::string out = read_all(*pty);
    const std::string pid = std::to_string(pty->pid());
    EXPECT_NE(out.find("pid=" + pid + " sid=" + pid + " tty="), std::string::npos) << out;
    EXPECT_EQ(out.find("tty=0\r"), std::string::npos) << out;
}

TEST(PtyShell, TermDefaultsToXterm256) {
    auto pty = PtyShell::spawn_with_env("sh", 10, 20, {"-c", "echo \"T=$TERM\""}, {});
    ASSERT_TRUE(pty) << pty.error().full();
    EXPECT_NE(read_all(*pty).find("T=xterm-256color"), std::string::npos);
}

TEST(PtyShell, WriterReaderAndResize) {
    auto pty = PtyShell::spawn("/bin/cat", 0, 0);
    ASSERT_TRUE(pty) << pty.error().full();
    winsize ws{};
    ASSERT_EQ(::ioctl(pty->master_fd(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, 0);
    EXPECT_EQ(ws.ws_col, 0);
    ASSERT_TRUE(pty->resize(50, 132));
    ASSERT_EQ(::ioctl(pty->master_fd(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, 50);
    EXPECT_EQ(ws.ws_col, 132);
    EXPECT_EQ(ws.ws_xpixel, 0);

    auto writer = pty->writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_all("ping\n"));
    auto reader = pty->reader();
    ASSERT_TRUE(reader);
    std::string out;
    // The terminal echoes the line, then cat writes it back.
    EXPECT_TRUE(read_until(*reader, "ping\r\nping\r\n", out)) << out;
}

TEST(PtyShell, SpawnFailure) {
    for (const char* program : {"/nonexistent/shell", "no-such-shell-anywhere", ""}) {
        auto pty = PtyShell::spawn(std::string(program), 24, 80);
        ASSERT_FALSE(pty);
        EXPECT_EQ(pty.error().message(), "spawn shell");
        ASSERT_NE(pty.error().cause(), nullptr);
        EXPECT_EQ(pty.error().code(), ENOENT);
    }
}

TEST(PtyShell, ReleasedShellIgnoringHangupIsKilledAndReaped) {
    // A stand-in shell that ignores the hang-up and would otherwise run for ten minutes.
    pid_t pid = -1;
    {
        auto pty = PtyShell::spawn_with_env("/bin/sh", 24, 80, {"-c", "trap '' HUP; echo ready; exec sleep 600"}, {});
        ASSERT_TRUE(pty) << pty.error().full();
        pid = pty->pid();
        auto reader = pty->reader();
        ASSERT_TRUE(reader);
        std::string out;
        // Released only once the trap is in place.
        ASSERT_TRUE(read_until(*reader, "ready", out)) << out;
    }
    // The grace passes, the shell is killed and reaped: its pid disappears, with no zombie left.
    EXPECT_TRUE(gone_after_wait(pid));
    EXPECT_EQ(zombies_after_reaping(), 0);
}

TEST(PtyShell, ReleasedShellEndingOnHangupIsReaped) {
    pid_t pid = -1;
    {
        auto pty = PtyShell::spawn("/bin/cat", 24, 80);
        ASSERT_TRUE(pty) << pty.error().full();
        pid = pty->pid();
    }
    EXPECT_TRUE(gone_after_wait(pid));
    EXPECT_EQ(zombies_after_reaping(), 0);
}

}  // namespace
}  // namespace velkor::term
