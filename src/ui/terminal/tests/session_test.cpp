// The shell session against stand-in shells and a real bash, and the integration files.
#include "ui/terminal/pty_session.hpp"
#include "ui/terminal/shell_integration.hpp"

#include "support/stand_ins.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace velkor::ui::terminal {
namespace {

using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;

// Collects a session's output and exit status.
struct Collector {
    // Guards out and status, which the session's callbacks write while the test waits.
    std::mutex m;
    std::condition_variable cv;
    std::string out;
    // Empty until the session reports its end. The value is a raw wait status, to be read with
    // WIFEXITED and WEXITSTATUS.
    std::optional<int> status;

    // Call this before start(), so that no early output is missed. The callbacks keep a bare
    // pointer to the collector, so the session has to be joined before the collector goes away.
    void attach(PtySession& s) {
        s.onData = [this](Bytes b) {
            std::lock_guard lock(m);
            out.append(b.begin(), b.end());
            cv.notify_all();
        };
        s.onExit = [this](int st) {
            std::lock_guard lock(m);
            status = st;
            cv.notify_all();
        };
    }
    // The predicate runs with m held, so it reads out and status directly; calling text() inside
    // it would lock m a second time. The result is false when 30 seconds pass first.
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), pred);
    }
    std::string text() {
        std::lock_guard lock(m);
        return out;
    }
};

// Reads the bytes as they are. A file that cannot be opened gives an empty string, which the size
// checks then catch.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ShellIntegrationTest, FilesAreWrittenWholeAndRewritten) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    auto bash = writeBashIntegration();
    ASSERT_TRUE(bash);
    EXPECT_EQ(*bash, dir.path() / "VELKOR/bash-integration/velkor.bashrc");
    // The exact size makes any change to the written text show up here.
    EXPECT_EQ(slurp(*bash).size(), 3497u);
    { std::ofstream(*bash) << "edited"; }
    // The second call has to replace the edited file, not keep it because it exists.
    ASSERT_TRUE(writeBashIntegration());
    EXPECT_EQ(slurp(*bash), integration_text::bashrc());
    auto zsh = writeZshIntegration();
    // For zsh the result is the folder that holds the four files, whereas for bash it is the file
    // itself.
    ASSERT_TRUE(zsh);
    EXPECT_EQ(slurp(*zsh / ".zshenv").size(), 214u);
    EXPECT_EQ(slurp(*zsh / ".zprofile").size(), 220u);
    EXPECT_EQ(slurp(*zsh / ".zshrc").size(), 3126u);
    EXPECT_EQ(slurp(*zsh / ".zlogin").size(), 429u);
    // A data folder below a regular file cannot be made: no integration.
    auto blocker = dir.write("plain", "x");
    ScopedEnv blocked("XDG_DATA_HOME", (blocker / "sub").string());
    EXPECT_FALSE(writeBashIntegration());
}

TEST(ShellIntegrationTest, BashHookReportsNonAsciiPathsWholeAndOnce) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    auto rc = writeBashIntegration();
    ASSERT_TRUE(rc);
    // The name mixes a space, an é of two UTF-8 bytes, and four marks that must stay unescaped.
    const auto odd = dir.path() / "a b\xc3\xa9-_.~x";
    std::filesystem::create_directories(odd);
    // The file is sourced twice on purpose: PROMPT_COMMAND must still name each hook once.
    // HOSTNAME is fixed so that the host part of the reported address is known.
    const auto script = dir.write("probe.sh", ". '" + rc->string() + "'\n. '" + rc->string() + "'\ncd '" +
                                              odd.string() + "'\nHOSTNAME=h\necho \"PC=$PROMPT_COMMAND\"\n"
                                              "__velkor_update_terminal_cwd\n");
    // In a UTF-8 locale bash treats é as one character, yet the report must carry both of its
    // bytes, as %C3%A9.
    const std::string cmd = "HOME='" + dir.path().string() + "' LANG=C.UTF-8 LC_ALL=C.UTF-8 bash --norc '" +
                            script.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    std::string encoded;
    // Encodes the temporary folder by the rule expected of the hook: letters, digits and /._~-
    // stay, and any other byte becomes a percent sign and two hex digits. The unsigned type keeps
    // bytes above 127 valid for isalnum and two digits wide.
    for (unsigned char c : dir.path().string()) {
        if (std::isalnum(c) || std::string("/._~-").find(static_cast<char>(c)) != std::string::npos) encoded += static_cast<char>(c);
        else { char h[4]; std::snprintf(h, sizeof h, "%%%02X", c); encoded += h; }
    }
    EXPECT_NE(out.find("PC=__velkor_update_terminal_cwd;__velkor_mark_prompt\n"), std::string::npos) << out;
    // The report is an OSC 7 sequence, opened by ESC ]7; and closed by BEL.
    EXPECT_NE(out.find("\x1b]7;file://h" + encoded + "/a%20b%C3%A9-_.~x\x07"), std::string::npos) << out;
}

TEST(PtySessionTest, LaunchChoosesArgumentsAndEnvironment) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    // The parent's TERM and ZDOTDIR are set to values that must not reach the shell unchanged:
    // TERM is replaced, and ZDOTDIR is kept under another name while zsh is pointed at the
    // integration folder.
    ScopedEnv term("TERM", "dumb");
    ScopedEnv zdot("ZDOTDIR", "/custom/zdot");
    auto bash = PtySession::buildLaunch("/bin/bash", std::nullopt);
    EXPECT_EQ(bash.argv, (std::vector<std::string>{"/bin/bash", "--rcfile",
                                                   (dir.path() / "VELKOR/bash-integration/velkor.bashrc").string(), "-i"}));
    auto has = [](const PtySession::Launch& l, const std::string& kv) {
        return std::find(l.env.begin(), l.env.end(), kv) != l.env.end();
    };
    EXPECT_TRUE(has(bash, "TERM=xterm-256color"));
    EXPECT_TRUE(has(bash, "TERM_PROGRAM=VELKOR"));
    auto zsh = PtySession::buildLaunch("/usr/bin/zsh", std::nullopt);
    EXPECT_EQ(zsh.argv, (std::vector<std::string>{"/usr/bin/zsh", "-l"}));
    EXPECT_TRUE(has(zsh, "VELKOR_ORIG_ZDOTDIR=/custom/zdot"));
    EXPECT_TRUE(has(zsh, "ZDOTDIR=" + (dir.path() / "VELKOR/zsh-integration").string()));
    auto fish = PtySession::buildLaunch("/usr/bin/fish", std::nullopt);
    EXPECT_EQ(fish.argv, (std::vector<std::string>{"/usr/bin/fish", "-l"}));
    EXPECT_FALSE(has(fish, "ZDOTDIR=" + (dir.path() / "VELKOR/zsh-integration").string()));
    // A name that merely begins with zsh also gets the plain login argument.
    auto zshish = PtySession::buildLaunch("/bin/zsh5", std::nullopt);
    EXPECT_EQ(zshish.argv, (std::vector<std::string>{"/bin/zsh5", "-l"}));
}

TEST(PtySessionTest, ChildSeesOnlyItsTerminalAndDefaultSignals) {
    TempDir dir;
    // A descriptor the parent holds without close-on-exec, like an inherited socket.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct sigaction old{};
    struct sigaction ign{};
    // An ignored signal stays ignored across exec, so the session has to reset it for the child.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    // The shell prints its own open descriptors and its mask of ignored signals. tr turns the line
    // ends of ls into spaces, which is why the expected list ends in one.
    auto shell = dir.script("fake-shell", "echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\"; grep SigIgn /proc/$$/status\n");
    PtySession s;
    Collector c;
    c.attach(s);
    s.start(24, 80, shell.string(), std::vector<std::string>{});
    ASSERT_TRUE(c.waitFor([&] { return c.status.has_value(); }));
    s.join();
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(pair[0]);
    ::close(pair[1]);
    const std::string out = c.text();
    // ls's own directory listing is 3; nothing of the parent's follows.
    EXPECT_NE(out.find("fds=0 1 2 3 \r\n"), std::string::npos) << out;
    // The mask has one bit for each signal, so all zeros means that none is ignored.
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
}

TEST(PtySessionTest, MissingShellEndsWith127) {
    PtySession s;
    Collector c;
    c.attach(s);
    s.start(24, 80, "/nonexistent/shell", std::vector<std::string>{});
    ASSERT_TRUE(c.waitFor([&] { return c.status.has_value(); }));
    s.join();
    EXPECT_TRUE(WIFEXITED(*c.status));
    // 127 is the shells' customary code for a command that was not found. It arrives as a normal
    // exit, not as a failure of start().
    EXPECT_EQ(WEXITSTATUS(*c.status), 127);
    EXPECT_EQ(s.childPid(), -1);
    // Writes after the end do nothing and do not fail.
    s.write(Bytes{'x'});
}

TEST(PtySessionTest, RealBashEchoesAndIsReapedAfterStop) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    ScopedEnv home("HOME", dir.path().string());
    // The application ignores SIGPIPE; the shell's children must not inherit that.
    struct sigaction old{};
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    PtySession s;
    Collector c;
    c.attach(s);
    // With neither startup files nor a profile, the output does not depend on the machine's bash
    // settings.
    s.start(24, 80, "/bin/bash", std::vector<std::string>{"--norc", "--noprofile", "-i"});
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(s.running());
    // Kept now because childPid() gives -1 once the session has ended, and the check for reaping
    // needs the number.
    const int pid = s.childPid();
    s.write(Bytes{});  // nothing
    // The terminal echoes the typed line, so the expected words must not occur in it: hel''lo
    // prints hello, and the last part prints done-0-42. head closes the pipe early; with SIGPIPE
    // ignored, yes would complain of a broken pipe instead of ending quietly.
    const std::string cmd = "echo hel''lo; yes | head -n 2 >/dev/null; echo done-$?-$((6*7))\r";
    s.write(Bytes(cmd.begin(), cmd.end()));
    ASSERT_TRUE(c.waitFor([&] { return c.out.find("done-0-42") != std::string::npos; })) << c.text();
    EXPECT_NE(c.text().find("hello"), std::string::npos);
    EXPECT_EQ(c.text().find("Broken pipe"), std::string::npos);
    s.stop();
    ASSERT_TRUE(c.waitFor([&] { return c.status.has_value(); }));
    s.join();
    // A raw status of 0 means a normal exit with code 0, so the shell was not killed by a signal.
    EXPECT_EQ(*c.status, 0);
    // Reaped: no such child any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(s.isOpen());
}

}  // namespace
}  // namespace velkor::ui::terminal
