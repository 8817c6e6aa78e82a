/*
 * Runs GeneratorPainter on small Python scripts in a scratch directory, first directly and then
 * through Terminal, where a directory report in the fed bytes leads to a repaint. The painter
 * passes the directory as the script's last argument and takes the image path from the last line
 * of standard output. A bad exit, a timeout or a blank last line comes back as an error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "term/painter.hpp"
#include "term/terminal.hpp"
#include "../../../tests/support/scoped_env.hpp"
#include "util/log.hpp"

namespace velkor::term {
namespace {

namespace fs = std::filesystem;

using velkor::testing::ScopedEnv;

// The framework builds a new fixture for each test, so the count starts at 0 and the first script
// is gen1.py, a name GeneratorExists relies on.
class PainterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velkor-painter-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path script(const std::string& body) {
        const fs::path p = dir_ / ("gen" + std::to_string(++count_) + ".py");
        // The temporary stream closes at the end of this statement, so the whole script is on disk
        // before it is run.
        std::ofstream(p) << "import sys, os\n" << body;
        return p;
    }
    util::Result<fs::path> run(const std::string& body, const fs::path& cwd = "/work/dir") {
        return GeneratorPainter(script(body)).repaint(cwd);
    }

    fs::path dir_;
    int count_ = 0;
};

TEST_F(PainterTest, PathFromLastLine) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // The last line is stripped at both ends, Unicode spaces included, while inner spaces stay. A
    // byte that is not valid UTF-8 becomes U+FFFD. Length 0 in the last case shows that standard
    // input is at its end, so a script reading it does not wait.
    for (const Case& c : std::initializer_list<Case>{
             {"sys.stdout.write('progress\\n/pics/a.png\\n')", "/pics/a.png"},
             {"sys.stdout.write('x\\n  /pics/b c.png \\r\\n')", "/pics/b c.png"},
             {"sys.stdout.write('/no/newline.png')", "/no/newline.png"},
             {"sys.stdout.write('\\u3000/wide space.png\\u00a0\\n')", "/wide space.png"},
             {"sys.stdout.buffer.write(b'/bad\\xff.png\\n')", "/bad\uFFFD.png"},
             {"data = sys.stdin.read()\nprint('/stdin-' + str(len(data)))", "/stdin-0"},
         }) {
        auto r = run(c.body);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->string(), c.expected);
    }
}

TEST_F(PainterTest, NoPath) {
    // The first body ends in two newlines, so its last line is empty, and the path before it is
    // not used instead.
    for (const char* body : {"sys.stdout.write('/pics/a.png\\n\\n')", "pass", "print('   ')"}) {
        auto r = run(body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "generator produced no PNG path");
    }
}

TEST_F(PainterTest, DirectoryIsOneArgumentAfterEndOfOptions) {
    const std::string body = "import json\nprint(json.dumps(sys.argv[1:]))";
    for (const char* cwd : {"/tmp/My Dir", "-rf /", "--bg", "/a \"quoted\" 'dir'", "/$(touch x);`id`"}) {
        auto r = run(body, cwd);
        ASSERT_TRUE(r) << r.error().full();
        // The script prints its arguments as JSON. Of the characters in these cases JSON escapes
        // only the double quote, which the lambda repeats.
        EXPECT_EQ(r->string(), "[\"--preview\", \"--bg\", \"--\", " + std::string("\"") +
                                   [&] {
                                       std::string escaped;
                                       for (char ch : std::string(cwd)) {
                                           if (ch == '"') escaped += '\\';
                                           escaped += ch;
                                       }
                                       return escaped;
                                   }() +
                                   "\"]");
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(PainterTest, FailureStatusAndStandardError) {
    // Exit status 1 outweighs the path already printed, and the script's standard error is trimmed
    // before it joins the message.
    auto r = run("sys.stderr.write('  it broke\\n')\nprint('/ignored.png')\nsys.exit(1)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "generator failed (exit status: 1): it broke");

    auto killed = run("os.kill(os.getpid(), 9)");
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().full(), "generator failed (signal: 9 (SIGKILL)): ");
}

TEST_F(PainterTest, OnlyStandardDescriptorsReachTheScript) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    // The script learns the number from the environment. The descriptor stays open here until run
    // returns, so /closed means the child did not get it.
    ScopedEnv env("VELKOR_TEST_FD", std::to_string(leaked).c_str());
    auto r = run(
        "fd = int(os.environ['VELKOR_TEST_FD'])\n"
        "try:\n    os.fstat(fd)\n    print('/open')\nexcept OSError:\n    print('/closed')");
    ::close(leaked);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->string(), "/closed");
}

// A zombie counts as gone, since it has ended and waits only to be reaped.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The process name may itself hold spaces or parentheses, so the search is for the last one:
    // in "123 (sleep) Z 1" it is at index 10 and the state at 12.
    const auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

TEST_F(PainterTest, TimeLimitKillsTheScriptAndItsChildren) {
    const fs::path pids = dir_ / "pids";
    // The last argument is the directory given to repaint, here dir_, so both pids land in the
    // file read below. The script must get that far within the limit.
    const fs::path s = script(
        "import subprocess, time\n"
        "child = subprocess.Popen(['sleep', '60'])\n"
        "open(sys.argv[-1] + '/pids', 'w').write(f'{os.getpid()} {child.pid}')\n"
        "time.sleep(60)\n");
    GeneratorPainter painter(s, std::chrono::milliseconds(1500));
    EXPECT_EQ(painter.time_limit(), std::chrono::milliseconds(1500));
    auto r = painter.repaint(dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "generator timed out after 1500 ms");
    std::ifstream in(pids);
    pid_t script_pid = 0;
    pid_t sleep_pid = 0;
    ASSERT_TRUE(in >> script_pid >> sleep_pid) << "the script did not start in time";
    // Both receive the kill; wait (bounded) for them to end. (The script is the child of the
    // supervisor that leads its group, so it is reaped by whoever inherits it.)
    for (int i = 0; i < 500 && !(process_gone(script_pid) && process_gone(sleep_pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_gone(script_pid));
    EXPECT_TRUE(process_gone(sleep_pid));
}

TEST_F(PainterTest, DefaultScriptPath) {
    {
        ScopedEnv home("HOME", "/home/someone/");
        EXPECT_EQ(GeneratorPainter::default_script_path().string(),
                  "/home/someone//.velkor-scripts/cwd-wallpaper/cwd_wallpaper.py");
        EXPECT_EQ(GeneratorPainter().script_path(), GeneratorPainter::default_script_path());
    }
    {
        ScopedEnv home("HOME", nullptr);
        const GeneratorPainter painter;
        // Without HOME the path starts with a literal ~. A direct repaint does not look for the
        // script first: python3 starts, cannot open the file and exits with 2.
        EXPECT_TRUE(painter.script_path().string().starts_with("~/"));
        EXPECT_FALSE(painter.generator_exists());
        auto r = painter.repaint("/tmp");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("generator failed (exit status: 2): ")) << r.error().full();
        EXPECT_NE(r.error().message().find("cwd_wallpaper.py"), std::string::npos);
    }
}

TEST_F(PainterTest, GeneratorExists) {
    EXPECT_TRUE(GeneratorPainter(script("pass")).generator_exists());
    EXPECT_FALSE(GeneratorPainter(dir_).generator_exists());
    EXPECT_FALSE(GeneratorPainter(dir_ / "missing.py").generator_exists());
    // gen1.py was written by the first check above, so the link leads to a regular file.
    fs::create_symlink(dir_ / "gen1.py", dir_ / "link.py");
    EXPECT_TRUE(GeneratorPainter(dir_ / "link.py").generator_exists());
}

// The generator is an optional outside script: where it is not installed, a new directory runs
// nothing and logs nothing, and the background stays as it was; once it is there, the next
// directory is painted.
TEST_F(PainterTest, AMissingGeneratorIsNotRunAndNotComplainedAbout) {
    // A python3 of our own that notes each run, so a run that should not happen is seen.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path runs = dir_ / "runs";
    {
        // $1 is the script path, so the runs file gets one line for each start of the interpreter.
        std::ofstream(bin / "python3") << "#!/bin/sh\necho \"$1\" >> " << runs.string() << "\necho /pics/painted.png\n";
    }
    fs::permissions(bin / "python3", fs::perms::owner_all);
    ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    const fs::path generator = dir_ / "later" / "cwd_wallpaper.py";
    // One terminal serves both halves of the test, which shows that the generator is looked for at
    // each directory change and not just at construction.
    Terminal term(std::make_unique<GeneratorPainter>(generator));
    util::LogCapture logs;
    auto ev = term.feed("\x1b]7;file:///first\x07");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->cwd_changed, "/first");
    EXPECT_FALSE(ev->background_ready);
    EXPECT_FALSE(fs::exists(runs));
    EXPECT_TRUE(logs.find(util::LogLevel::Warn, "").empty());
    EXPECT_TRUE(logs.find(util::LogLevel::Error, "").empty());

    fs::create_directories(generator.parent_path());
    std::ofstream(generator) << "print('unused: the stand-in interpreter answers')\n";
    ev = term.feed("\x1b]7;file:///second\x07");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->background_ready, "/pics/painted.png");
    std::ifstream noted(runs);
    std::string line;
    ASSERT_TRUE(std::getline(noted, line));
    EXPECT_EQ(line, generator.string());
    EXPECT_FALSE(std::getline(noted, line));
}

TEST_F(PainterTest, MissingInterpreter) {
    // The scratch directory holds no python3, so the process cannot be started at all: the error
    // carries ENOENT, where a missing script gives exit status 2.
    ScopedEnv path("PATH", dir_.c_str());
    const fs::path s = dir_ / "gen.py";
    auto r = GeneratorPainter(s).repaint("/tmp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "spawning generator " + s.string());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().code(), ENOENT);
}

TEST_F(PainterTest, TerminalRepaintsThroughTheScript) {
    // The reported directory, decoded from the URL, reaches the script as the one argument
    // after "--", even when it looks like an option.
    const fs::path s = script("print('/pics/' + sys.argv[-1].replace('/', '_') + '.png')\nassert sys.argv[-2] == '--'");
    Terminal term(std::make_unique<GeneratorPainter>(s));
    // The host is dropped and %20 decoded; the script then turns each slash into an underscore.
    // Were its assert to fail, it would exit with 1 and no background would be ready.
    auto ev = term.feed("\x1b]7;file://host/-rf%20x/My%20Dir\x07");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->cwd_changed, "/-rf x/My Dir");
    EXPECT_EQ(ev->background_ready, "/pics/_-rf x_My Dir.png");
    EXPECT_EQ(term.background_path(), fs::path("/pics/_-rf x_My Dir.png"));
}

TEST_F(PainterTest, HangingScriptDoesNotHoldFeedBeyondTheLimit) {
    const fs::path s = script("import time\ntime.sleep(60)\nprint('/never.png')");
    Terminal term(std::make_unique<GeneratorPainter>(s, std::chrono::milliseconds(800)));
    util::LogCapture logs;
    // The repaint runs inside feed, so the painter's limit bounds this call; the directory change
    // is reported even though the repaint fails.
    auto ev = term.feed("\x1b]7;file:///somewhere\x07");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->cwd_changed, "/somewhere");
    EXPECT_FALSE(ev->background_ready);
    EXPECT_FALSE(term.background_path());
    EXPECT_EQ(logs.find(util::LogLevel::Warn, "background repaint failed for /somewhere: generator timed out after 800 ms")
                  .size(),
              1u);
}

TEST_F(PainterTest, DefaultTerminalUsesTheGeneratorAtItsDefaultPath) {
    const Terminal term;
    // The cast tells which kind of painter was installed by default; nothing is fed, so no
    // directory or background is set yet.
    const auto* painter = dynamic_cast<const GeneratorPainter*>(term.painter());
    ASSERT_NE(painter, nullptr);
    EXPECT_EQ(painter->script_path(), GeneratorPainter::default_script_path());
    EXPECT_EQ(painter->time_limit(), GeneratorPainter::kDefaultTimeLimit);
    EXPECT_FALSE(term.cwd());
    EXPECT_FALSE(term.background_path());
    EXPECT_EQ(term.parser().state(), VtParser::State::Ground);
    EXPECT_EQ(term.grid().cols(), 80u);
}

}  // namespace
}  // namespace velkor::term
