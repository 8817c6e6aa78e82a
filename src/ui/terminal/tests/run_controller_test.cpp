// The staged RUN with a stand-in terminal and clock, and against a real bash.
#include "ui/terminal/controller.hpp"
#include "ui/terminal/run_controller.hpp"

#include "fakes.hpp"
#include "support/stand_ins.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

namespace velkor::ui::terminal {
namespace {

using testing::waitUntil;

class FakeTerminal : public QObject, public StagedRunTerminal {
public:
    void sendCommandBytes(const Bytes& bytes) override { typed.append(bytes.begin(), bytes.end()); }
    void attachCapture(std::function<void(const Bytes&)> s) override { sink = std::move(s); }
    void attachEnd(std::function<void(int)> s) override { end = std::move(s); }
    std::optional<std::string> whyNotAtPrompt() override { return notAtPrompt; }
    void print(std::string_view text) { sink(Bytes(text.begin(), text.end())); }
    std::string typed;
    std::optional<std::string> notAtPrompt;
    std::function<void(const Bytes&)> sink;
    std::function<void(int)> end;
};

struct Report {
    std::string what;
    std::string output;
    std::optional<std::int64_t> exitCode;
    bool timedOut = false;
    std::int64_t ms = -1;
};

class RecordingReporter : public RunReporter {
public:
    void sendToolResult(const std::string&, const std::string& toolUseId, const std::string& output,
                        std::optional<std::int64_t> exitCode, bool timedOut, bool executed) override {
        reports.push_back({"tool.result:" + toolUseId + (executed ? ":executed" : ""), output, exitCode, timedOut});
    }
    void logTermExec(const std::string& turnId, std::optional<std::int64_t> exitCode, bool timedOut,
                     std::int64_t ms) override {
        reports.push_back({"term.log:" + turnId, {}, exitCode, timedOut, ms});
    }
    std::vector<Report> reports;
};

struct RunFixture : ::testing::Test {
    FakeTerminal terminal;
    TerminalRunController runner;
    RecordingReporter reporter;
    std::chrono::steady_clock::time_point now{};
    void SetUp() override {
        runner.setClock([this] { return now; });
        runner.setTimerEnabled(false);
        runner.setMarkerSource([] { return std::string("__VELKOR_DONE_ABCD1234__"); });
        runner.attach(&terminal, &terminal);
    }
    RunProposal proposal(std::optional<std::string> command, std::optional<std::string> cwd = std::nullopt) {
        return RunProposal{"turn-1", "tu-1", "bash", std::move(command), std::move(cwd)};
    }
};

TEST_F(RunFixture, TypesTheCommandAndReportsOutputAcrossSplitChunks) {
    ASSERT_TRUE(runner.run(proposal("ls"), reporter));
    const std::string line = "__velkor_run_begin '' 'ls' __VELKOR_DONE_ABCD1234__ && eval \"$__velkor_run_command\"";
    EXPECT_EQ(terminal.typed, line + "\n");
    terminal.print(line + "\r\n\x1b[?2004l\ra\r\nb\r\nc\r\n\x1b]7777;__VELKOR_DO");
    now += std::chrono::milliseconds(1999);
    runner.poll();
    EXPECT_TRUE(runner.isRunning());  // the marker is still split
    EXPECT_TRUE(reporter.reports.empty());
    terminal.print("NE_ABCD1234__0\x07$ ");
    now += std::chrono::microseconds(999);
    runner.poll();
    EXPECT_FALSE(runner.isRunning());
    ASSERT_EQ(reporter.reports.size(), 2u);
    EXPECT_EQ(reporter.reports[0].what, "tool.result:tu-1:executed");
    EXPECT_EQ(reporter.reports[0].output, "a\nb\nc");
    EXPECT_EQ(reporter.reports[0].exitCode, 0);
    EXPECT_FALSE(reporter.reports[0].timedOut);
    EXPECT_EQ(reporter.reports[1].what, "term.log:turn-1");
    EXPECT_EQ(reporter.reports[1].ms, 1999);
}

TEST_F(RunFixture, MarkerFollowedByOtherTextIsNotCompletion) {
    EXPECT_FALSE(TerminalRunController::scan("x\n__M__$?\n__M__abc", "__M__").completed);
    auto s = TerminalRunController::scan("cmd\n__M__127", "__M__");
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.exitCode, 127);
    EXPECT_EQ(s.output, "");
    // Output printed before the echo of the typed line (a late prompt) goes with the echo.
    auto late = TerminalRunController::scan(
        "$ \r\n$ __velkor_run_begin '' 'ls' __M__ && eval \"$__velkor_run_command\"\r\nf1\r\n__M__0", "__M__");
    EXPECT_EQ(late.output, "f1");
    auto big = TerminalRunController::scan("cmd\nout\n__M__99999999999999999999", "__M__");
    EXPECT_TRUE(big.completed);
    EXPECT_FALSE(big.exitCode);
}

// The output the model gets is what the command's output shows, as plain text.
TEST(RunOutputTest, PlainTextOfTerminalOutput) {
    struct Case {
        const char* what;
        std::string_view output;
        std::string text;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"line ends", "a\r\nb\nc", "a\nb\nc"},
             {"colours and modes", "\x1b[?2004l\r\x1b[01;34mdir\x1b[0m  \x1b[1mfile\x1b(B\x1b[m", "dir  file"},
             {"tabs", "a\tb\n12345678\tc", "a       b\n12345678        c"},
             {"progress redrawn", "10%\r50%\r100%", "100%"},
             {"progress with an erase", "working...\r\x1b[Kdone", "done"},
             {"backspaces", "abc\b\bX", "aXc"},
             {"titles, links and strings", "\x1b]0;title\x07x\x1b]8;;http://h\x1b\\y\x1bPq\x1b\\z", "xyz"},
             {"an unterminated command at the end", "out\x1b]7777;__M", "out"},
             {"other controls", "a\x07\x0e\x0f" "b\x7f", "ab"},
             {"wide text", "\xe4\xb8\xad\xe6\x96\x87 ok", "\xe4\xb8\xad\xe6\x96\x87 ok"},
             {"invalid UTF-8", "a\xff" "b", "a\xef\xbf\xbd" "b"},
         }) {
        EXPECT_EQ(TerminalRunController::plainText(c.output), c.text) << c.what;
    }
}

TEST_F(RunFixture, TimesOutAfterTheLimitWithoutAnExitCode) {
    ASSERT_TRUE(runner.run(proposal("vi"), reporter));
    terminal.print("vi; echo ...\r\nscreen");
    now += std::chrono::seconds(119);
    runner.poll();
    EXPECT_TRUE(reporter.reports.empty());
    now += std::chrono::seconds(1);
    runner.poll();
    ASSERT_EQ(reporter.reports.size(), 2u);
    EXPECT_TRUE(reporter.reports[0].timedOut);
    EXPECT_FALSE(reporter.reports[0].exitCode);
    EXPECT_EQ(reporter.reports[0].output, "screen");
    EXPECT_TRUE(reporter.reports[1].timedOut);
}

// The end of the shell is told after its last output: a status printed on the way out still
// completes the RUN; without it the RUN fails with the ending as the cause. An end between RUNs
// reports nothing.
TEST_F(RunFixture, TheShellsEndIsWeighedAgainstItsLastOutput) {
    terminal.end(0);
    EXPECT_TRUE(reporter.reports.empty());
    struct Case {
        const char* name;
        std::string printed;
        int waitStatus;
        std::string output;
        std::optional<std::int64_t> exitCode;
    };
    const std::vector<Case> cases{
        {"the status came first", "ls; printf ...$?\"\r\nout\r\n\x1b]7777;__VELKOR_DONE_ABCD1234__4\x07exit\r\n",
         4 << 8, "out", 4},
        {"no status", "ls; printf ...$?\"\r\nout\r\n", SIGSEGV | 0x80,
         "out\n[RUN failed: the shell ended during the run (signal 11 (SIGSEGV), core dumped), before the command had "
         "finished.]",
         std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(runner.run(RunProposal{"turn-1", "tu-end-" + std::to_string(++n), "bash", "ls", std::nullopt}, reporter))
            << c.name;
        terminal.print(c.printed);
        reporter.reports.clear();
        terminal.end(c.waitStatus);
        EXPECT_FALSE(runner.isRunning()) << c.name;
        ASSERT_EQ(reporter.reports.size(), 2u) << c.name;
        EXPECT_EQ(reporter.reports[0].output, c.output) << c.name;
        EXPECT_EQ(reporter.reports[0].exitCode, c.exitCode) << c.name;
        EXPECT_FALSE(reporter.reports[0].timedOut) << c.name;
        EXPECT_EQ(reporter.reports[1].exitCode, c.exitCode) << c.name;
    }
}

TEST_F(RunFixture, RefusesSecondRunsEmptyAndUnsafeCommands) {
    ASSERT_TRUE(runner.run(proposal("sleep 1"), reporter));
    EXPECT_FALSE(runner.run(proposal("sleep 1"), reporter));  // in progress
    terminal.print("x\n__VELKOR_DONE_ABCD1234__0");
    runner.poll();
    EXPECT_FALSE(runner.run(proposal("sleep 1"), reporter));  // already answered
    EXPECT_EQ(reporter.reports.size(), 2u);

    TerminalRunController fresh;
    fresh.setTimerEnabled(false);
    FakeTerminal t2;
    fresh.attach(&t2, &t2);
    RunProposal p{"t", "tu-2", "bash", std::string("rm -rf x\nls"), std::nullopt};
    EXPECT_FALSE(fresh.run(p, reporter));
    EXPECT_TRUE(fresh.refusal(p)->contains("control characters"));
    p.command = std::string("echo \x1b[2Khidden");
    EXPECT_FALSE(fresh.run(p, reporter));
    p.command = std::string("");
    EXPECT_FALSE(fresh.run(p, reporter));
    p.command.reset();
    EXPECT_FALSE(fresh.run(p, reporter));
    EXPECT_TRUE(t2.typed.empty());
    fresh.markAnswered("tu-3");
    EXPECT_FALSE(fresh.run(RunProposal{"t", "tu-3", "bash", std::string("ls"), std::nullopt}, reporter));
    EXPECT_TRUE(t2.typed.empty());
}

TEST_F(RunFixture, CaptureCollectsOnlyDuringARunAndIsBounded) {
    terminal.print("before any run");
    EXPECT_EQ(runner.capturedSize(), 0u);
    ASSERT_TRUE(runner.run(proposal("cat big"), reporter));
    const std::string block(1u << 20, 'y');
    for (int i = 0; i < 10; ++i) terminal.print(block);
    EXPECT_EQ(runner.capturedSize(), TerminalRunController::kCaptureLimit);
    terminal.print("\n__VELKOR_DONE_ABCD1234__0");
    runner.poll();
    ASSERT_EQ(reporter.reports.size(), 2u);
    EXPECT_TRUE(reporter.reports[0].output.starts_with("[")) << reporter.reports[0].output.substr(0, 80);
}

// The directory and the command are single-quoted words of the typed line, byte for byte:
// nothing of the command's text can reach the words around it.
TEST_F(RunFixture, TypesTheDirectoryAndTheCommandAsQuotedWords) {
    struct Case {
        const char* name;
        std::optional<std::string> cwd;
        std::string command;
        std::string words;  // the directory and the command as typed
    };
    const std::vector<Case> cases{
        {"a directory with a quote", "/tmp/it's here", "ls", "'/tmp/it'\\''s here' 'ls'"},
        {"no directory", std::nullopt, "ls", "'' 'ls'"},
        {"a trailing backslash", std::nullopt, "touch a \\", "'' 'touch a \\'"},
        {"a comment", std::nullopt, "touch a # note", "'' 'touch a # note'"},
        {"a trailing ampersand", std::nullopt, "touch a &", "'' 'touch a &'"},
        {"a history expansion", std::nullopt, "touch a!x", "'' 'touch a!x'"},
        {"quotes and an escaped space", std::nullopt, "echo \"it's\"\\ x", "'' 'echo \"it'\\''s\"\\ x'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        TerminalRunController fresh;
        fresh.setTimerEnabled(false);
        fresh.setMarkerSource([] { return std::string("__VELKOR_DONE_ABCD1234__"); });
        FakeTerminal t;
        fresh.attach(&t, &t);
        ASSERT_TRUE(fresh.run(RunProposal{"turn", "tu-" + std::to_string(++n), "bash", c.command, c.cwd}, reporter))
            << c.name;
        EXPECT_EQ(t.typed, "__velkor_run_begin " + c.words + " __VELKOR_DONE_ABCD1234__ && eval \"$__velkor_run_command\"\n")
            << c.name;
    }
}

// The shell reads a working directory that does not start at the root against more than what is
// shown: "-" is the directory it was in before, a relative one is looked for along CDPATH first
// and then below wherever the shell now is. Such a directory is refused, and nothing is typed.
TEST_F(RunFixture, AWorkingDirectoryNotFromTheRootIsRefused) {
    for (const std::string cwd : {"-", "sub", "./sub", "../up", "~/x", "-P", " /tmp"}) {
        TerminalRunController fresh;
        fresh.setTimerEnabled(false);
        FakeTerminal t;
        fresh.attach(&t, &t);
        const RunProposal p = proposal("ls", cwd);
        const auto why = fresh.refusal(p);
        ASSERT_TRUE(why) << cwd;
        // A space that starts it is named first: it cannot be seen either.
        EXPECT_TRUE(why->contains(cwd.starts_with(' ') ? "starts with a space" : "not an absolute path"))
            << cwd << ": " << why->toStdString();
        EXPECT_FALSE(fresh.run(p, reporter)) << cwd;
        EXPECT_TRUE(t.typed.empty()) << cwd;
    }
    EXPECT_FALSE(runner.refusal(proposal("ls", "/")));
    EXPECT_FALSE(runner.refusal(proposal("ls", "/tmp/-")));
}

TEST_F(RunFixture, ATerminalNotAtItsPromptIsAnsweredAsNotExecuted) {
    terminal.notAtPrompt = "the shell has ended";
    EXPECT_FALSE(runner.run(proposal("ls"), reporter));
    EXPECT_FALSE(runner.isRunning());
    EXPECT_TRUE(terminal.typed.empty());
    ASSERT_EQ(reporter.reports.size(), 1u);  // no run record: nothing ran
    EXPECT_EQ(reporter.reports[0].what, "tool.result:tu-1");
    EXPECT_EQ(reporter.reports[0].output, "Not run: the shell has ended.");
    EXPECT_FALSE(reporter.reports[0].exitCode);
    EXPECT_TRUE(runner.lastMessage().startsWith("RUN refused: the shell has ended.")) << runner.lastMessage().toStdString();
    // The proposal is answered: the shell coming back does not run it.
    terminal.notAtPrompt.reset();
    EXPECT_FALSE(runner.run(proposal("ls"), reporter));
    EXPECT_EQ(reporter.reports.size(), 1u);
    EXPECT_TRUE(terminal.typed.empty());
}

// A bash or zsh with the terminal's own shell integration, in a folder of its own (its home and
// data folder too), with "$ " for a prompt.
struct LiveShell {
    velkor::testing::TempDir dir;
    velkor::testing::ScopedEnv home{"HOME", dir.path().string()};
    velkor::testing::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
    velkor::testing::ScopedEnv zdot{"ZDOTDIR", static_cast<const char*>(nullptr)};
    std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>();
    OwnedTerminalController terminal{engine};
    TerminalRunController runner;
    RecordingReporter reporter;
    std::string shellPath;
    int exits = 0;

    // `rc`: more lines for the shell's own start-up file.
    explicit LiveShell(std::string shell = "/bin/bash", const std::string& rc = {}) : shellPath(std::move(shell)) {
        dir.write(".bashrc", "PS1='$ '\n" + rc);
        dir.write(".zshrc", "PS1='$ '\n" + rc);
        QObject::connect(&terminal, &OwnedTerminalController::exited, [this](int) { ++exits; });
        terminal.setShell(shellPath);
        terminal.resize(24, 200);
        runner.attach(&terminal, &terminal);
    }
    ~LiveShell() { terminal.shutdown(); }
    // Ready, and the prompt drawn after the latest mark (so the shell's line editor reads the keys).
    bool readyForRun() {
        return waitUntil([&] { return !terminal.whyNotAtPrompt() && promptDrawn(); }, 60000);
    }
    bool promptDrawn() {
        const std::string fed = engine->fedText();
        const auto mark = fed.rfind("\x1b]7;");
        return mark != std::string::npos && fed.find("$ ", mark) != std::string::npos;
    }
    std::string why() { return terminal.whyNotAtPrompt().value_or(""); }
    bool run(const std::string& id, const std::string& command, std::optional<std::string> cwd = std::nullopt) {
        return runner.run(RunProposal{"turn", id, "bash", command, std::move(cwd)}, reporter);
    }
    // Runs one RUN to its result (the tool result and the run record) and gives the tool result.
    std::optional<Report> runToEnd(const std::string& id, const std::string& command,
                                   std::optional<std::string> cwd = std::nullopt) {
        const std::size_t before = reporter.reports.size();
        if (!readyForRun() || !run(id, command, std::move(cwd))) return std::nullopt;
        // Well within the time limit (120 s): a command that never came back to the shell fails here.
        if (!waitUntil([&] { return reporter.reports.size() == before + 2; }, 60000)) return std::nullopt;
        return reporter.reports[before];
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    // Every file below `folder`, by its path from there.
    std::set<std::string> filesBelow(const std::string& folder) const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / folder, ec))
            if (!e.is_directory()) names.insert(std::filesystem::relative(e.path(), dir.path() / folder).string());
        return names;
    }
    // Waits until the shell holds the terminal and has set it to read keys one at a time: its line
    // editor reads the next line.
    bool lineEditorReads() {
        return waitUntil([&] {
            const auto settings = terminal.session().lineSettings();
            return terminal.session().foregroundProcessGroup() == terminal.session().childPid() && settings &&
                   (settings->c_lflag & ICANON) == 0;
        }, 60000);
    }
    // Waits until a program is in the foreground and has set the terminal to read keys one at a
    // time (it reads them itself).
    bool programReadsKeys(const std::string& name) {
        return waitUntil([&] {
            const auto settings = terminal.session().lineSettings();
            return why().find("(" + name) != std::string::npos && settings &&
                   (settings->c_lflag & ICANON) == 0;
        }, 60000);
    }
};

TEST(RunAgainstBashTest, PendingInputOnThePromptIsNeverTypedAfter) {
    LiveShell shell;
    shell.dir.write("keep.txt", "kept");
    ASSERT_TRUE(shell.readyForRun()) << shell.why();
    const std::string pending = "rm -f " + shell.path("keep.txt") + " ";
    shell.terminal.write(pending);
    // As an operator would: Ctrl+C once the line is on the screen. A Ctrl+C that reaches bash while
    // its line editor is still taking in the keys is not always taken as dropping the line (it is
    // redrawn), and the terminal then rightly keeps refusing RUN until the line ends.
    ASSERT_TRUE(waitUntil([&] { return shell.engine->fedText().ends_with(pending); }, 60000));
    EXPECT_FALSE(shell.run("tu-1", "ls"));
    ASSERT_EQ(shell.reporter.reports.size(), 1u);
    EXPECT_EQ(shell.reporter.reports[0].what, "tool.result:tu-1");  // not executed
    EXPECT_NE(shell.reporter.reports[0].output.find("input line is not empty"), std::string::npos)
        << shell.reporter.reports[0].output;
    // Ctrl+C drops the pending line; at the fresh prompt a RUN goes through and the file is there.
    shell.terminal.write("\x03");
    ASSERT_TRUE(shell.readyForRun()) << shell.why();
    ASSERT_TRUE(shell.run("tu-2", "ls " + shell.path("")));
    ASSERT_TRUE(waitUntil([&] { return shell.reporter.reports.size() == 3; }, 60000));
    EXPECT_EQ(shell.reporter.reports[1].exitCode, 0);
    EXPECT_NE(shell.reporter.reports[1].output.find("keep.txt"), std::string::npos) << shell.reporter.reports[1].output;
    EXPECT_TRUE(std::filesystem::exists(shell.path("keep.txt")));
}

TEST(RunAgainstBashTest, AForegroundProgramNeverReceivesTheCommand) {
    LiveShell shell;
    ASSERT_TRUE(shell.readyForRun()) << shell.why();
    shell.terminal.write("cat > " + shell.path("sink.txt") + "\r");
    ASSERT_TRUE(waitUntil([&] { return shell.why().find("(cat) is running in the foreground") != std::string::npos; },
                          60000))
        << shell.why();
    EXPECT_FALSE(shell.run("tu-1", "echo typed-into-cat"));
    ASSERT_EQ(shell.reporter.reports.size(), 1u);
    EXPECT_EQ(shell.reporter.reports[0].output, "Not run: a program (cat) is running in the foreground of the terminal.");
    // Ctrl+D ends cat and the file holds nothing. What was typed while cat ran could have been
    // left for the prompt, so the line does not count as empty until it is cleared.
    shell.terminal.write("\x04");
    ASSERT_TRUE(waitUntil([&] { return shell.why().find("input line is not empty") != std::string::npos; }, 60000))
        << shell.why();
    EXPECT_EQ(std::filesystem::file_size(shell.path("sink.txt")), 0u);
    shell.terminal.write("\x03");
    ASSERT_TRUE(shell.readyForRun()) << shell.why();
}

TEST(RunAgainstBashTest, AfterExitRunIsRefusedUntilANewShellStarts) {
    LiveShell shell;
    ASSERT_TRUE(shell.readyForRun()) << shell.why();
    shell.terminal.write("exit\r");
    ASSERT_TRUE(waitUntil([&] { return shell.exits == 1; }, 60000));
    EXPECT_FALSE(shell.terminal.shellRunning());
    EXPECT_EQ(shell.why(), "the shell has ended");
    EXPECT_FALSE(shell.run("tu-1", "touch " + shell.path("ran")));
    ASSERT_EQ(shell.reporter.reports.size(), 1u);
    EXPECT_EQ(shell.reporter.reports[0].output, "Not run: the shell has ended.");
    shell.terminal.restartShell();
    ASSERT_TRUE(shell.readyForRun()) << shell.why();
    ASSERT_TRUE(shell.run("tu-2", "touch " + shell.path("ran")));
    ASSERT_TRUE(waitUntil([&] { return shell.reporter.reports.size() == 3; }, 60000));
    EXPECT_EQ(shell.reporter.reports[1].exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(shell.path("ran")));
}

// A command that ends the shell ends its RUN at once (not at the time limit), as failed, with the
// shell's ending as the cause; the output up to then is kept, and no exit status is made up.
TEST(RunAgainstBashTest, AShellThatEndsDuringARunEndsTheRunAtOnce) {
    struct Case {
        const char* name;
        std::string command;
        std::string output;  // what the terminal showed before the shell went (bash says "exit")
        std::string cause;
    };
    const std::vector<Case> cases{
        {"exit", "exit", "exit", "exit status 0"},
        {"exit with a status after output", "echo leaving; exit 3", "leaving\nexit", "exit status 3"},
        {"a signal", "kill -KILL $$", "", "signal 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        LiveShell shell;
        ASSERT_TRUE(shell.readyForRun()) << c.name << ": " << shell.why();
        ASSERT_TRUE(shell.run("tu", c.command)) << c.name;
        // Well within the time limit (120 s): the end of the shell ends the RUN.
        ASSERT_TRUE(waitUntil([&] { return shell.reporter.reports.size() == 2; }, 30000)) << c.name;
        EXPECT_FALSE(shell.runner.isRunning()) << c.name;
        const Report& result = shell.reporter.reports[0];
        EXPECT_EQ(result.what, "tool.result:tu:executed") << c.name;
        EXPECT_FALSE(result.timedOut) << c.name;
        EXPECT_EQ(result.exitCode, std::nullopt) << c.name;
        const std::string ending = "[RUN failed: the shell ended during the run (" + c.cause +
                                   "), before the command had finished.]";
        EXPECT_EQ(result.output, c.output.empty() ? ending : c.output + "\n" + ending) << c.name;
        const Report& record = shell.reporter.reports[1];
        EXPECT_EQ(record.what, "term.log:turn") << c.name;
        EXPECT_FALSE(record.timedOut) << c.name;
        EXPECT_EQ(record.exitCode, std::nullopt) << c.name;
        EXPECT_EQ(shell.exits, 1) << c.name;
    }
}

TEST(RunAgainstBashTest, ReportsOutputAndStatusFromARealShell) {
    LiveShell shell;
    auto& dir = shell.dir;
    auto& runner = shell.runner;
    auto& reporter = shell.reporter;
    dir.write("work/f1", "");
    dir.write("work/f2", "");
    ASSERT_TRUE(shell.readyForRun()) << shell.why();
    ASSERT_TRUE(runner.run(RunProposal{"turn", "tu", "bash", std::string("ls; (exit 7)"),
                                       (dir.path() / "work").string()},
                           reporter));
    ASSERT_TRUE(waitUntil([&] { return reporter.reports.size() == 2; }, 60000));
    EXPECT_EQ(reporter.reports[0].exitCode, 7) << reporter.reports[0].output;
    EXPECT_NE(reporter.reports[0].output.find("f1"), std::string::npos) << reporter.reports[0].output;
    EXPECT_NE(reporter.reports[0].output.find("f2"), std::string::npos);
    EXPECT_EQ(reporter.reports[0].output.find("__VELKOR_DONE_"), std::string::npos) << reporter.reports[0].output;
}


// A fresh prompt that holds text: bash with histverify and zsh with HIST_VERIFY give the line a
// history expansion made back for editing (bash without running its hooks). RUN is refused until
// the line ends.
TEST(RunAgainstShellsTest, ALineGivenBackForEditingIsNeverTypedAfter) {
    for (const auto& [shellPath, rc] : {std::pair{"/bin/bash", "shopt -s histverify\n"},
                                        std::pair{"/usr/bin/zsh", "setopt HIST_VERIFY\n"}}) {
        SCOPED_TRACE(shellPath);
        const bool zsh = std::string(shellPath) == "/usr/bin/zsh";
        LiveShell shell(shellPath, rc);
        ASSERT_TRUE(shell.readyForRun()) << shell.why();
        shell.terminal.write("echo first\r");
        ASSERT_TRUE(shell.readyForRun()) << shell.why();
        const std::size_t fed = shell.engine->fedText().size();
        shell.terminal.write("!!\r");
        // The line is back on the prompt (zsh then tells that it holds text).
        ASSERT_TRUE(waitUntil([&] {
            const std::string text = shell.engine->fedText();
            const auto back = text.find("$ echo first", fed);
            return back != std::string::npos && (!zsh || text.find("line-holds-text", back) != std::string::npos);
        }, 60000));
        EXPECT_FALSE(shell.run("tu-1", "echo typed-after"));
        ASSERT_EQ(shell.reporter.reports.size(), 1u);
        EXPECT_EQ(shell.reporter.reports[0].what, "tool.result:tu-1");  // not executed
        shell.terminal.write("\x03");
        ASSERT_TRUE(shell.runToEnd("tu-2", "true")) << shell.why();
    }
}

// Both shells the pane integrates with.
const char* const kShells[] = {"/bin/bash", "/usr/bin/zsh"};

// What a command's last characters, or a directory that cannot be entered, do to a RUN: the shell
// gets the command's text as one unit, runs it in the directory shown or not at all, and RUN
// learns its end and status at once (well before the time limit) whatever the text holds.
TEST(RunAgainstShellsTest, TheCommandRunsAsShownInTheDirectoryShown) {
    struct Case {
        const char* name;
        std::string command;
        const char* cwd;                     // below the shell's folder; nullptr: stay
        std::set<std::string> made;          // the files made below "work"
        std::set<std::string> madeBash;      // when bash makes other ones than zsh
        std::optional<std::int64_t> bash, zsh;  // the exit codes
        const char* says = "";               // in the output (both shells, case ignored)
    };
    const std::vector<Case> cases{
        {"a plain command", "echo start; touch GATE_plain", "work", {"GATE_plain"}, {}, 0, 0, "start"},
        // bash keeps a backslash at the end of the text as a character of its own, zsh drops it.
        {"a trailing backslash", "touch GATE_bs \\", "work", {"GATE_bs"}, {"GATE_bs", "\\"}, 0, 1},
        {"a comment", "touch GATE_cm # a note", "work", {"GATE_cm"}, {}, 0, 0},
        {"a trailing ampersand", "touch GATE_amp &", "work", {"GATE_amp"}, {}, 0, 0},
        {"a history expansion", "touch GATE_bang!x", "work", {"GATE_bang!x"}, {}, 0, 0},
        {"a syntax error", "echo (a);touch GATE_syntax", "work", {}, {}, 2, 1},
        {"an unclosed quote", "echo 'GATE_quote", "work", {}, {}, 2, 1},
        // A space at the end is refused before anything is typed; one escaped inside is the file's.
        {"an escaped space", "touch GATE_tb\\ x", "work", {"GATE_tb x"}, {}, 0, 0},
        {"return at the top", "return 4", "work", {}, {}, 2, 4},
        // Longer than a terminal's line buffer (4096 bytes): the line editor reads it key by key.
        {"a long command", ": " + std::string(6000, 'x') + "; touch GATE_long", "work", {"GATE_long"}, {}, 0, 0},
        {"a directory below", "touch GATE_sub", "work/sub", {"sub/GATE_sub"}, {}, 0, 0},
        {"a missing directory", "echo start; touch GATE_cwdmiss", "work/nope", {}, {}, 1, 1,
         "no such file or directory"},
        {"a missing directory and an or", "false || touch GATE_cwdor", "work/nope", {}, {}, 1, 1,
         "no such file or directory"},
        {"a directory that is a file", "touch GATE_cwdfile", "work/file/x", {}, {}, 1, 1, "not a directory"},
    };
    for (const char* shellPath : kShells) {
        SCOPED_TRACE(shellPath);
        const bool bash = std::string(shellPath) == "/bin/bash";
        LiveShell shell(shellPath);
        int n = 0;
        for (const auto& c : cases) {
            std::filesystem::remove_all(shell.dir.path() / "work");
            shell.dir.write("work/sub/.keep", "");
            shell.dir.write("work/file", "");
            const auto result = shell.runToEnd("tu-" + std::to_string(++n), c.command,
                                               c.cwd ? std::optional(shell.path(c.cwd)) : std::nullopt);
            ASSERT_TRUE(result) << c.name << ": " << shell.why();
            EXPECT_FALSE(result->timedOut) << c.name;
            EXPECT_EQ(result->exitCode, bash ? c.bash : c.zsh) << c.name << ": " << result->output;
            // A background job may finish after the result.
            if (c.made.contains("GATE_amp"))
                waitUntil([&] { return std::filesystem::exists(shell.path("work/GATE_amp")); }, 30000);
            auto made = shell.filesBelow("work");
            made.erase("sub/.keep");
            made.erase("file");
            EXPECT_EQ(made, bash && !c.madeBash.empty() ? c.madeBash : c.made) << c.name << ": " << result->output;
            // Nothing ran anywhere else either (where the shell was before, say).
            for (const auto& other : shell.filesBelow("."))
                EXPECT_TRUE(other.starts_with("work/") || other.find("GATE_") == std::string::npos) << c.name << ": " << other;
            EXPECT_NE(QString::fromStdString(result->output).toLower().indexOf(QString(c.says)), -1)
                << c.name << ": " << result->output;
            EXPECT_EQ(result->output.find("__VELKOR_DONE_"), std::string::npos) << c.name << ": " << result->output;
        }
        // The shell stays in the directory of the last RUN that entered one, and its history
        // holds the commands themselves, not the lines RUN typed.
        const auto where = shell.runToEnd("tu-pwd", "pwd");
        ASSERT_TRUE(where);
        EXPECT_EQ(where->output, shell.path("work/sub"));
        const auto history = shell.runToEnd("tu-history", bash ? "history 3" : "fc -l -3");
        ASSERT_TRUE(history);
        EXPECT_NE(history->output.find("pwd"), std::string::npos) << history->output;
        EXPECT_EQ(history->output.find("__velkor_run_begin"), std::string::npos) << history->output;
    }
}

// The gate's idea of the prompt after what operators do in the pane: whenever the prompt is back
// with an empty line, RUN runs.
TEST(RunAgainstShellsTest, ThePromptIsBackAfterProgramsInterruptsAndRejectedLines) {
    for (const char* shellPath : kShells) {
        SCOPED_TRACE(shellPath);
        LiveShell shell(shellPath);
        shell.dir.write("page.txt", "a page\n");
        int n = 0;
        const auto runs = [&](const char* after) {
            const auto result = shell.runToEnd("tu-" + std::to_string(++n), "true");
            EXPECT_TRUE(result) << after << ": " << shell.why();
            if (result) {
                EXPECT_EQ(result->exitCode, 0) << after;
            }
        };
        ASSERT_TRUE(shell.readyForRun()) << shell.why();
        // Ctrl+C during a command.
        shell.terminal.write("sleep 30\r");
        ASSERT_TRUE(waitUntil([&] { return shell.why().find("(sleep) is running") != std::string::npos; }, 60000));
        shell.terminal.write("\x03");
        runs("Ctrl+C during a command");
        // Keys read by a pager and by an editor before they end.
        shell.terminal.write("less " + shell.path("page.txt") + "\r");
        ASSERT_TRUE(shell.programReadsKeys("less"));
        shell.terminal.write("q");
        runs("less");
        shell.terminal.write("vim -u NONE -i NONE -N " + shell.path("page.txt") + "\r");
        ASSERT_TRUE(shell.programReadsKeys("vim"));
        shell.terminal.write(":q!\r");
        runs("vim");
        // Ctrl+C at a prompt that holds text.
        ASSERT_TRUE(shell.readyForRun());
        shell.terminal.write("echo pending");
        ASSERT_TRUE(waitUntil([&] { return shell.engine->fedText().ends_with("echo pending"); }, 60000));
        shell.terminal.write("\x03");
        runs("Ctrl+C at a prompt holding text");
        // A line the shell rejected: a history expansion that fails, and a syntax error.
        ASSERT_TRUE(shell.readyForRun());
        shell.terminal.write("echo GATE!nothing_like_this\r");
        runs("a failed history expansion");
        ASSERT_TRUE(shell.readyForRun());
        shell.terminal.write("echo (a);true\r");
        runs("a syntax error");
    }
}

// Keys the shell's line editor takes before the window has read the prompt's mark (the window is
// behind on the shell's output) are on that prompt's line: RUN is refused until the line is
// cleared, and never types after them.
TEST(RunAgainstShellsTest, KeysTypedBeforeThePromptIsReadAreOnItsLine) {
    for (const char* shellPath : kShells) {
        SCOPED_TRACE(shellPath);
        LiveShell shell(shellPath);
        shell.dir.write("keep.txt", "kept");
        ASSERT_TRUE(shell.readyForRun()) << shell.why();
        shell.terminal.holdOutput(true);
        shell.terminal.write("touch " + shell.path("done") + "\r");
        // The command has run and the shell's line editor reads the next line; its prompt's mark
        // waits unread.
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(shell.path("done")); }, 60000));
        ASSERT_TRUE(shell.lineEditorReads());
        const std::string pending = "rm -f " + shell.path("keep.txt") + " ";
        shell.terminal.write(pending);
        shell.terminal.holdOutput(false);
        ASSERT_TRUE(waitUntil([&] { return shell.engine->fedText().ends_with(pending); }, 60000));
        EXPECT_EQ(shell.why(), "the shell's input line is not empty: the command would have been typed after it");
        EXPECT_FALSE(shell.run("tu-1", "true"));
        ASSERT_EQ(shell.reporter.reports.size(), 1u);
        EXPECT_EQ(shell.reporter.reports[0].what, "tool.result:tu-1");  // not executed
        // Ctrl+C drops the line; at the fresh prompt RUN runs, and the pending text never did.
        shell.terminal.write("\x03");
        const auto result = shell.runToEnd("tu-2", "true");
        ASSERT_TRUE(result) << shell.why();
        EXPECT_EQ(result->exitCode, 0);
        EXPECT_TRUE(std::filesystem::exists(shell.path("keep.txt")));
    }
}

// A shell without the functions RUN types, whose prompt carries another integration's marks (as
// one started by `exec ssh` on a host with such an integration does): RUN is refused at once and
// says why, instead of typing a call that fails and waiting out its time limit.
TEST(RunAgainstShellsTest, AShellWithoutTheIntegrationIsTold) {
    struct Case {
        const char* name;
        std::string rc;  // the inner shell's start-up file
    };
    const std::vector<Case> cases{
        {"a directory report", "PS1='$ '\nPROMPT_COMMAND='printf \"\\033]7;file://h%s\\007\" \"$PWD\"'\n"},
        {"a prompt start", "PS1='\\[\\e]133;A\\a\\]$ '\n"},
    };
    for (const char* shellPath : kShells) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(shellPath) + ": " + c.name);
            LiveShell shell(shellPath);
            shell.dir.write("other.rc", c.rc);
            ASSERT_TRUE(shell.readyForRun()) << shell.why();
            const std::size_t fed = shell.engine->fedText().size();
            shell.terminal.write("exec /bin/bash --noprofile --rcfile " + shell.path("other.rc") + " -i\r");
            ASSERT_TRUE(waitUntil([&] {
                const std::string text = shell.engine->fedText();
                return text.size() > fed && text.ends_with("$ ") &&
                       shell.why().find("not from the terminal's shell integration") != std::string::npos;
            }, 60000)) << shell.why();
            EXPECT_FALSE(shell.run("tu-1", "touch " + shell.path("ran")));
            ASSERT_EQ(shell.reporter.reports.size(), 1u);
            EXPECT_EQ(shell.reporter.reports[0].what, "tool.result:tu-1");  // not executed
            EXPECT_NE(shell.reporter.reports[0].output.find("shell integration"), std::string::npos)
                << shell.reporter.reports[0].output;
            EXPECT_FALSE(std::filesystem::exists(shell.path("ran")));
        }
    }
}

// After a RUN that timed out (the command still runs) the gate tells so, and once the command has
// ended and the prompt is back, RUN runs again.
TEST(RunAgainstShellsTest, AfterATimedOutRunThePromptComesBack) {
    for (const char* shellPath : kShells) {
        SCOPED_TRACE(shellPath);
        LiveShell shell(shellPath);
        std::chrono::seconds skipped{0};
        shell.runner.setClock([&] { return std::chrono::steady_clock::now() + skipped; });
        shell.dir.write("page.txt", "a page\n");
        ASSERT_TRUE(shell.readyForRun()) << shell.why();
        ASSERT_TRUE(shell.run("tu-vim", "vim -u NONE -i NONE -N " + shell.path("page.txt")));
        ASSERT_TRUE(shell.programReadsKeys("vim"));
        skipped = TerminalRunController::kTimeout + std::chrono::seconds(1);
        ASSERT_TRUE(waitUntil([&] { return shell.reporter.reports.size() == 2; }, 60000));
        EXPECT_TRUE(shell.reporter.reports[0].timedOut);
        EXPECT_NE(shell.why().find("(vim"), std::string::npos) << shell.why();
        shell.terminal.write(":q!\r");
        const auto result = shell.runToEnd("tu-after", "echo after");
        ASSERT_TRUE(result) << shell.why();
        EXPECT_EQ(result->exitCode, 0);
        EXPECT_EQ(result->output, "after");
    }
}

}  // namespace
}  // namespace velkor::ui::terminal
