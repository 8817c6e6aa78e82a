#include "vendors/claude_cli.hpp"

#include "harness.hpp"
#include "../../../tests/support/heap_in_use.hpp"
#include "util/process.hpp"
#include "vendors/subprocess_common.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace velkor::vendors {
namespace {

using namespace testing;
using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;
using velkor::testing::read_file;

// A stand-in `claude` first on PATH (found by the real `which`); each test gives its body.
class ClaudeTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv path{"PATH", velkor::testing::path_with(tmp / "bin")};
    asio::io_context io;

    void claude(const std::string& body) { tmp.script("bin/claude", body); }
    // A tool that prints the given lines (written to a file first, so any bytes can be used).
    void claude_prints(const std::string& out, const std::string& err = "", int status = 0) {
        tmp.write("stdout.txt", out);
        tmp.write("stderr.txt", err);
        claude("cat '" + (tmp / "stdout.txt").string() + "'\ncat '" + (tmp / "stderr.txt").string() +
               "' >&2\nexit " + std::to_string(status) + "\n");
    }
    ClaudeCLIVendor vendor() { return ClaudeCLIVendor(std::nullopt, std::vector<std::filesystem::path>{}); }
    std::vector<DispatchEvent> events_of(const std::string& prompt = "p", DispatchOpts opts = {}) {
        auto v = vendor();
        auto events = dispatch_all(io, v, prompt, std::move(opts));
        EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().display());
        return events ? *events : std::vector<DispatchEvent>{};
    }
};

std::vector<std::string> texts(const std::vector<DispatchEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* t = e.get_if<DispatchEvent::TextDelta>()) out.push_back("T:" + t->text);
        if (const auto* err = e.get_if<DispatchEvent::Error>())
            out.push_back(std::string(err->recoverable ? "E+:" : "E-:") + err->message);
    }
    return out;
}

TEST_F(ClaudeTest, CommandLineEnvironmentAndInput) {
    const std::string args = (tmp / "args").string();
    claude("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + "'\n"
           "echo \"[${ANTHROPIC_API_KEY-unset}][${OPENAI_API_KEY-unset}][${KEEP_ME-unset}]\" > '" + (tmp / "env").string() + "'\n"
           "pwd > '" + (tmp / "pwd").string() + "'\n"
           "cat > '" + (tmp / "stdin").string() + "'\n");
    ScopedEnv a("ANTHROPIC_API_KEY", "secret-a");
    ScopedEnv o("OPENAI_API_KEY", "secret-o");
    ScopedEnv k("KEEP_ME", "kept");
    EXPECT_EQ(names(events_of("-starts with a dash")), (std::vector<std::string>{"Started", "Done"}));
    // The prompt travels on standard input, followed by its end: never on the command line,
    // where every local user could read it and where 128 KiB is the most one argument may hold.
    EXPECT_EQ(read_file(tmp / "args"), "-p\n--output-format\nstream-json\n--verbose\n");
    EXPECT_EQ(read_file(tmp / "env"), "[unset][unset][kept]\n");
    EXPECT_EQ(read_file(tmp / "stdin"), "-starts with a dash");

    std::filesystem::create_directories(tmp / "work");
    DispatchOpts opts;
    opts.model = "opus";
    opts.cwd = (tmp / "work").string();
    opts.history = {{"user", "ignored"}};
    events_of("two words", opts);
    EXPECT_EQ(read_file(tmp / "args"), "-p\n--output-format\nstream-json\n--verbose\n--model\nopus\n");
    EXPECT_EQ(read_file(tmp / "pwd"), (tmp / "work").string() + "\n");
    EXPECT_EQ(read_file(tmp / "stdin"), "two words");

    // A prompt far beyond what one argument may hold arrives whole.
    std::string long_prompt;
    for (int i = 0; long_prompt.size() < 300 * 1024; ++i) long_prompt += "line " + std::to_string(i) + " of a long prompt\n";
    EXPECT_EQ(names(events_of(long_prompt)), (std::vector<std::string>{"Started", "Done"}));
    EXPECT_TRUE(read_file(tmp / "stdin") == long_prompt);
}

TEST_F(ClaudeTest, NulByteInTheCommandLineIsRefusedNotCutShort) {
    // The system takes arguments up to their first NUL byte; the tool must never run with a
    // model name or a folder that was silently cut short. A prompt is no argument: it arrives
    // whole, NUL byte included.
    claude("printf '%s\\n' \"$@\" > '" + (tmp / "args").string() + "'\ncat > '" + (tmp / "stdin").string() + "'\n");
    auto v = vendor();
    DispatchOpts opts;
    opts.model = std::string("opus\0x", 6);
    auto r = dispatch_all(io, v, "p", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VendorError::internal("Failed to spawn claude subprocess: argument contains a NUL byte"));
    DispatchOpts in_dir;
    in_dir.cwd = (tmp / "work").string() + std::string("\0/elsewhere", 11);
    r = dispatch_all(io, v, "p", in_dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VendorError::internal("Failed to spawn claude subprocess: working directory contains a NUL byte"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "args"));

    const std::string with_nul("delete nothing\0 except the cache", 33);
    ASSERT_TRUE(dispatch_all(io, v, with_nul).has_value());
    EXPECT_EQ(read_file(tmp / "stdin"), with_nul);
}

TEST_F(ClaudeTest, StreamLinesBecomeEvents) {
    claude_prints(
        "\n   \n"
        "hello\n"
        "{\"type\":\"system\",\"text\":\"no\"}\n"
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"one\"},"
        "{\"type\":\"tool_use\",\"name\":\"x\"},{\"text\":\"two\"},{\"text\":3}]}}\n"
        "{\"type\":\"assistant\",\"message\":{\"content\":\"not an array\"}}\n"
        "{\"type\":\"assistant\"}\n"
        "  {\"text\":\"top\"}  \r\n"
        "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"delta\"}}\n"
        "{\"type\":7,\"text\":\"typed\"}\n"
        "{\"delta\":{\"text\":5}}\n"
        "[1,2]\n"
        "{\"a\":1} trailing\n"
        // Nested deeper than any JSON read of outside input may be: a line of text, not a document.
        "{\"text\":\"deep\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}\n"
        "{\"type\":\"result\",\"is_error\":\"true\",\"result\":\"no event\"}\n"
        "{\"type\":\"result\",\"is_error\":true}\n"
        "{\"type\":\"result\",\"is_error\":true,\"result\":\"tool failed\",\"usage\":{\"input_tokens\":1}}\n"
        "last line without newline");
    auto events = events_of();
    EXPECT_EQ(texts(events), (std::vector<std::string>{
                                 "T:hello\n", "T:one", "T:two", "T:top",
                                 "T:delta", "T:typed", "T:{\"a\":1} trailing\n",
                                 "T:{\"text\":\"deep\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}\n",
                                 "E-:claude CLI reported an error",
                                 "E-:tool failed", "T:last line without newline\n"}));
    EXPECT_EQ(events.front().type_name(), "Started");
    const auto& done = events.back().as<DispatchEvent::Done>();
    EXPECT_EQ(done.dispatch_id, events.front().as<DispatchEvent::Started>().dispatch_id);
    EXPECT_EQ(done.usage_in, 1u);
    EXPECT_EQ(done.usage_out, 0u);
}

TEST_F(ClaudeTest, StandardErrorBecomesOneErrorAfterTheText) {
    claude_prints("{\"type\":\"assistant\",\"message\":{\"content\":[{\"text\":\"answer\"}]}}\n", "first\r\nsecond\n");
    auto events = events_of();
    EXPECT_EQ(names(events), (std::vector<std::string>{"Started", "TextDelta", "Error", "Done"}));
    EXPECT_EQ(texts(events), (std::vector<std::string>{"T:answer", "E+:first\nsecond\n"}));
}

TEST_F(ClaudeTest, UsageOfTheLastResult) {
    EXPECT_EQ(claude_usage(util::Json::parse(
                  R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":7})")),
              std::make_pair(115u, 7u));
    EXPECT_EQ(claude_usage(util::Json::parse(R"({"input_tokens":1.5,"cache_read_input_tokens":-3,"output_tokens":"7"})")),
              std::make_pair(0u, 0u));
    EXPECT_EQ(claude_usage(util::Json::parse(R"({"input_tokens":4294967295,"cache_read_input_tokens":2,"output_tokens":4294967297})")),
              std::make_pair(1u, 1u));
    EXPECT_EQ(claude_usage(std::nullopt), std::make_pair(0u, 0u));

    claude_prints("{\"type\":\"result\",\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}\n"
                  "{\"type\":\"result\",\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":5,"
                  "\"cache_read_input_tokens\":100,\"output_tokens\":7}}\n");
    auto done = events_of().back().as<DispatchEvent::Done>();
    EXPECT_EQ(std::make_pair(done.usage_in, done.usage_out), std::make_pair(115u, 7u));

    // A later result without usage empties the slot.
    claude_prints("{\"type\":\"result\",\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}\n{\"type\":\"result\"}\n");
    done = events_of().back().as<DispatchEvent::Done>();
    EXPECT_EQ(std::make_pair(done.usage_in, done.usage_out), std::make_pair(0u, 0u));
}

TEST_F(ClaudeTest, SilentToolsAndFailingTools) {
    claude_prints("");
    auto events = events_of();
    ASSERT_EQ(names(events), (std::vector<std::string>{"Started", "Done"}));
    EXPECT_EQ(events.back().as<DispatchEvent::Done>().usage_in, 0u);

    // Unsuccessful and silent: one non-recoverable Error ends the stream, no empty-looking Done.
    claude_prints("", "", 2);
    events = events_of();
    ASSERT_EQ(names(events), (std::vector<std::string>{"Started", "Error"}));
    EXPECT_EQ(texts(events), (std::vector<std::string>{"E-:claude subprocess ended with exit status 2 without output"}));

    // Unsuccessful before its result line: the text stays, and the error names the status and
    // what the tool said on standard error: when it said much, its first and last 8 KiB with a
    // note of how much was left out between them.
    claude_prints("hello\n", "", 2);
    events = events_of();
    EXPECT_EQ(texts(events), (std::vector<std::string>{"T:hello\n", "E-:claude subprocess ended with exit status 2 before its result line"}));
    std::string chatter = "starting up with settings from ~/.claude\n";
    for (int i = 0; chatter.size() < (std::size_t{10} << 20); ++i) chatter += "retrying request " + std::to_string(i) + "\n";
    chatter += "Error: giving up";
    claude_prints("hello\n", chatter, 2);
    events = events_of();
    ASSERT_EQ(names(events), (std::vector<std::string>{"Started", "TextDelta", "Error"}));
    const std::string said = events.back().as<DispatchEvent::Error>().message;
    const std::string left_out = std::to_string(chatter.size() - kKeptErrorHead - kKeptErrorTail);
    EXPECT_TRUE(said == "claude subprocess ended with exit status 2 before its result line:\n" +
                            chatter.substr(0, kKeptErrorHead) + "\n[... " + left_out +
                            " bytes of standard error left out ...]\n" +
                            chatter.substr(chatter.size() - kKeptErrorTail) + "\n")
        << said.size() << " bytes: " << said.substr(0, 200) << " ... " << said.substr(said.size() - 200);

    // A result line then an unsuccessful exit: the answer is complete.
    claude_prints("{\"type\":\"result\",\"usage\":{}}\n", "", 2);
    EXPECT_EQ(names(events_of()), (std::vector<std::string>{"Started", "Done"}));
}

// Bytes that are not UTF-8 are replaced and the whole answer is read, but it ends as an error
// naming the first such line: its text is not what the tool wrote.
TEST_F(ClaudeTest, InvalidUtf8IsReplacedTheReadingGoesOnAndTheAnswerEndsAsAnError) {
    claude("echo hello; printf 'bad \\377 line\\n'; printf '{\"text\":\"x\\377y\"}\\n'; echo after; "
           "printf 'bad \\377 error\\n' >&2\n");
    auto events = events_of();
    EXPECT_EQ(texts(events),
              (std::vector<std::string>{"T:hello\n", "T:bad \xEF\xBF\xBD line\n", "T:x\xEF\xBF\xBDy", "T:after\n",
                                        "E+:bad \xEF\xBF\xBD error\n",
                                        "E-:claude CLI wrote bytes that are not UTF-8 (first on line 2 of its output); "
                                        "they were replaced with U+FFFD"}));
    EXPECT_EQ(events.back().type_name(), "Error");
}

TEST_F(ClaudeTest, ChattyStandardErrorDoesNotStall) {
    claude("head -c 1000000 /dev/zero | tr '\\0' 'x' | fold -w 1000 >&2; echo '{\"text\":\"ok\"}'\n");
    auto events = events_of();
    ASSERT_EQ(names(events), (std::vector<std::string>{"Started", "TextDelta", "Error", "Done"}));
}

// What one dispatch takes from the tool is bounded, and let go once the stream has ended.
TEST_F(ClaudeTest, OutputIsBounded) {
    constexpr std::size_t k50MB = 50u << 20;
    struct Case {
        std::string body;
        std::vector<std::string> names;
        std::string error;  // the start of the Error that ends the stream
    };
    const std::string fifty_mb = "head -c " + std::to_string(k50MB) + " /dev/zero | tr '\\0' a";
    const std::vector<Case> cases = {
        {"echo '{\"text\":\"before\"}'; " + fifty_mb + "; echo", {"Started", "TextDelta", "Error"},
         "claude CLI wrote a line longer than 8 MiB"},
        {fifty_mb + " | fold -w 1000", {}, "claude CLI answer longer than 4 MiB"},
        {fifty_mb + " >&2; echo '{\"text\":\"ok\"}'", {"Started", "TextDelta", "Error", "Done"}, "aaaa"},
    };
    for (const auto& c : cases) {
        claude(c.body + "\n");
        auto v = vendor();
        const std::size_t base = velkor::testing::heap_in_use();
        std::size_t peak = base;
        std::optional<std::vector<DispatchEvent>> events;
        {
            auto rx = run(io, v.dispatch("p", {}));
            ASSERT_TRUE(rx.has_value());
            events = run_within(io, collect(std::move(*rx)), std::chrono::seconds(60),
                                [&] { peak = std::max(peak, velkor::testing::heap_in_use()); });
            ASSERT_TRUE(events.has_value()) << c.body;
            if (!c.names.empty()) {
                EXPECT_EQ(names(*events), c.names) << c.body;
            }
            const auto* error = std::find_if(events->begin(), events->end(), [](const DispatchEvent& e) {
                                    return e.is<DispatchEvent::Error>();
                                })->get_if<DispatchEvent::Error>();
            ASSERT_NE(error, nullptr) << c.body;
            EXPECT_EQ(error->message.rfind(c.error, 0), 0u) << error->message.substr(0, 200);
            EXPECT_LT(error->message.size(), 20u << 10);
            if (c.error.find("longer than") != std::string::npos) {
                EXPECT_TRUE(events->back().is<DispatchEvent::Error>());
            }
            std::size_t text = 0;
            for (const auto& e : *events)
                if (const auto* t = e.get_if<DispatchEvent::TextDelta>()) text += t->text.size();
            EXPECT_LE(text, 4u << 20) << c.body;
        }
        events.reset();
        // Nothing near 50 MB was ever held, and what was held is given back.
        EXPECT_LT(peak - base, 40u << 20) << c.body;
        EXPECT_LT(velkor::testing::heap_in_use(), base + (1u << 20)) << c.body;
    }
}

TEST_F(ClaudeTest, LocatingTheProgram) {
    // A configured path is used as it is, or refused when missing.
    auto configured = tmp.script("elsewhere/my-claude", "echo '{\"text\":\"configured\"}'\n");
    ClaudeCLIVendor with_path(configured);
    EXPECT_EQ(texts(*dispatch_all(io, with_path, "p")), (std::vector<std::string>{"T:configured"}));
    ClaudeCLIVendor missing(tmp / "nope \"x\"");
    auto r = run(io, missing.dispatch("p", {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VendorError::unavailable("claude CLI binary not found at specified path: \"" +
                                                  (tmp / "nope \\\"x\\\"").string() + "\""));
    EXPECT_EQ(run(io, missing.health()).error(), r.error());

    // "which" that succeeds with only white space leads to the fixed paths, in order.
    tmp.script("bin/which", "echo '   '\nexit 0\n");
    auto second = tmp.script("fixed/second", "echo '{\"text\":\"fixed\"}'\n");
    ClaudeCLIVendor fallback(std::nullopt, std::vector<std::filesystem::path>{tmp / "fixed/first", second});
    EXPECT_EQ(run(io, fallback.locate()), second.string());
    std::filesystem::remove(second);
    auto none = run(io, fallback.locate());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), VendorError::unavailable(
                                "claude CLI binary not found. Please install Claude Code or specify its location."));

    // "which" that cannot be run at all: the fixed paths are not tried.
    ScopedEnv no_path("PATH", (tmp / "fixed").string());
    tmp.script("fixed/first", "exit 0\n");
    auto failed = run(io, fallback.locate());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), VendorError::Kind::Unavailable);
    EXPECT_EQ(failed.error().text().rfind("Failed to search for claude binary: No such file or directory", 0), 0u);
}

TEST_F(ClaudeTest, HealthRunsTheVersionCheck) {
    claude("[ \"$1\" = --version ] || exit 9\nprintf '  2.1.0 (Claude Code)\\n\\n'\n");
    auto v = vendor();
    auto h = run(io, v.health());
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->reachable);
    EXPECT_TRUE(h->authenticated);
    EXPECT_EQ(h->vendor_version, std::optional<std::string>("2.1.0 (Claude Code)"));

    // A failing check says why.
    claude("echo 'usage: claude'; echo 'not logged in' >&2; exit 1\n");
    h = run(io, v.health());
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), VendorError::unavailable("Claude check failed: \"" + (tmp / "bin/claude").string() +
                                                  " --version\" ended with exit status 1: not logged in"));
    claude("exit 1\n");
    EXPECT_EQ(run(io, v.health()).error(),
              VendorError::unavailable("Claude check failed: \"" + (tmp / "bin/claude").string() +
                                       " --version\" ended with exit status 1"));

    // A configured program that exists but cannot be run.
    tmp.write("bin/claude", "not a program", false);
    std::filesystem::permissions(tmp / "bin/claude", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ClaudeCLIVendor unrunnable(tmp / "bin/claude");
    auto broken = run(io, unrunnable.health());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), VendorError::Kind::Unavailable);
    EXPECT_EQ(broken.error().text().rfind("Claude check failed: ", 0), 0u);
    auto d = run(io, unrunnable.dispatch("p", {}));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), VendorError::Kind::Internal);
    EXPECT_EQ(d.error().text().rfind("Failed to spawn claude subprocess: Permission denied", 0), 0u) << d.error().text();
}

// The tool and everything it started end with the stream: its consumer went away (an abort, an
// idle limit, an error), the tool's own answer is complete, or a health check was given up.
TEST_F(ClaudeTest, NoProcessOutlivesItsDispatch) {
    const std::string pids = (tmp / "pids").string();
    KillOnExit cleanup{pids};
    // A background job that would run for long, then the answer.
    const std::string starts = "sleep 1000 & echo $$ $! > '" + pids + "'\necho '{\"text\":\"a\"}'\n";
    auto v = vendor();

    // The consumer goes away while the tool still works.
    claude(starts + "exec sleep 1000\n");
    {
        auto rx = run(io, v.dispatch("p", {}));
        ASSERT_TRUE(rx.has_value());
        EXPECT_TRUE(run(io, rx->recv())->is<DispatchEvent::Started>());
        EXPECT_TRUE(run(io, rx->recv())->is<DispatchEvent::TextDelta>());
        ASSERT_EQ(read_pids(pids).size(), 2u);
        EXPECT_TRUE(process_alive(read_pids(pids)[0]) && process_alive(read_pids(pids)[1]));
    }
    EXPECT_TRUE(eventually([&] {
        io.restart();
        io.poll();
        return none_alive(read_pids(pids));
    }));

    // The tool answers and exits, its background job still holding the output pipe: the answer
    // is complete at once, and the job ends with it.
    claude(starts);
    auto events = run_within(io, collect(*run(io, v.dispatch("p", {}))), std::chrono::seconds(20));
    ASSERT_TRUE(events.has_value()) << "the answer never ended";
    EXPECT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "Done"}));
    EXPECT_TRUE(eventually([&] { return none_alive(read_pids(pids)); }));

    // A version check that hangs, given up by its caller.
    claude(starts + "exec sleep 1000\n");
    EXPECT_TRUE(health_given_up(io, v, std::chrono::milliseconds(300)));
    EXPECT_TRUE(eventually([&] { return none_alive(read_pids(pids)); }));
    EXPECT_TRUE(eventually([] { return util::reaper_pending() == 0 && zombie_children() == 0; }));
}

// The result line is the tool's last word: the answer is complete at once, even when the tool
// (or a job it left behind) stays alive, and nothing of it is left afterwards. Lines written
// together with it (a later result, standard error) still count.
TEST_F(ClaudeTest, TheResultLineCompletesTheAnswer) {
    const std::string pids = (tmp / "pids").string();
    KillOnExit cleanup{pids};
    struct Case {
        std::string written;  // after the answer's text, before the tool settles down to sleep
        std::vector<std::string> texts;
        std::pair<std::uint32_t, std::uint32_t> usage;
    };
    const std::vector<Case> cases = {
        {"echo '{\"type\":\"result\",\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}'", {"T:a"}, {3, 4}},
        {"echo '{\"type\":\"result\",\"is_error\":true,\"result\":\"failed\"}'", {"T:a", "E-:failed"}, {0, 0}},
        {"echo warned >&2; printf '%s\\n%s\\n' '{\"type\":\"result\",\"usage\":{\"output_tokens\":1}}' "
         "'{\"type\":\"result\",\"usage\":{\"output_tokens\":2}}'",
         {"T:a", "E+:warned\n"}, {0, 2}},
    };
    auto v = vendor();
    for (const auto& c : cases) {
        claude("sleep 1000 & echo $$ $! > '" + pids + "'\necho '{\"text\":\"a\"}'\n" + c.written +
               "\nexec sleep 1000\n");
        // No bound of the engine's here: without the fix the stream never ends.
        auto events = run_within(io, collect(*run(io, v.dispatch("p", {}))), std::chrono::seconds(20));
        ASSERT_TRUE(events.has_value()) << "the answer never ended: " << c.written;
        EXPECT_EQ(texts(*events), c.texts) << c.written;
        ASSERT_TRUE(events->back().is<DispatchEvent::Done>()) << c.written;
        const auto done = events->back().as<DispatchEvent::Done>();
        EXPECT_EQ(std::make_pair(done.usage_in, done.usage_out), c.usage) << c.written;
        EXPECT_TRUE(eventually([&] {
            io.restart();
            io.poll();
            return none_alive(read_pids(pids));
        })) << c.written;
    }
    EXPECT_TRUE(eventually([] { return util::reaper_pending() == 0 && zombie_children() == 0; }));
}

// The application killed outright (a crash, SIGKILL) ends nothing itself; the tool and the job it
// started still end with it. The application is this test program started again, dispatching to
// a stand-in tool and then waiting to be killed.
TEST(ClaudeKilledApplication, TheToolAndItsJobsEndWithTheApplication) {
    if (const char* ready = std::getenv("VELKOR_KILLED_APP_READY")) {
        asio::io_context io;
        ClaudeCLIVendor v(std::nullopt, std::vector<std::filesystem::path>{});
        auto rx = run(io, v.dispatch("p", {}));
        if (!rx || !run(io, rx->recv()) || !run(io, rx->recv())) std::_Exit(2);  // Started, the text
        std::ofstream(ready) << "ready\n";
        for (;;) {
            io.restart();
            io.run_for(std::chrono::seconds(1));
        }
    }
    TempDir tmp;
    const std::string pids = (tmp / "pids").string();
    KillOnExit cleanup{pids};
    tmp.script("bin/claude", "sleep 1000 & echo $$ $! > '" + pids + "'\necho '{\"text\":\"a\"}'\nexec sleep 1000\n");
    util::ProcessOptions app;
    app.argv = {"/proc/self/exe", "--gtest_filter=ClaudeKilledApplication.*"};
    app.env_set = {{"VELKOR_KILLED_APP_READY", (tmp / "ready").string()},
                   {"PATH", velkor::testing::path_with(tmp / "bin")},
                   {"ASAN_OPTIONS", "detect_leaks=0"}};
    app.out = util::Stdio::Null;
    auto started = util::spawn_child(app);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const bool ready = eventually([&] { return std::filesystem::exists(tmp / "ready"); }, std::chrono::seconds(30));
    const auto agent = read_pids(pids);
    ::kill(started->pid, SIGKILL);
    while (::waitpid(started->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(ready) << "the stand-in application did not start its tool";
    ASSERT_EQ(agent.size(), 2u);
    const pid_t group = ::getpgid(agent[0]);
    EXPECT_TRUE(eventually([&] { return none_alive(agent); }, std::chrono::seconds(3)))
        << "still alive 3 s after the application was killed";
    EXPECT_TRUE(eventually([&] { return velkor::testing::live_in_group(group) == 0; }, std::chrono::seconds(3)));
}

// A signal decides the ending only before the result line: once the tool has written it, the
// answer is complete whatever ends the tool, at once or later. Each case runs several times, since
// whether the exit is seen before the last line is read is a matter of timing.
TEST_F(ClaudeTest, AToolKilledBeforeItsResultLineIsAnErrorAndAfterItIsNot) {
    const std::string result = "echo '{\"type\":\"result\",\"usage\":{\"output_tokens\":2}}'; ";
    struct Case {
        std::string name;
        std::string after_text;  // after the answer's text line
        std::vector<std::string> texts;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"result, SIGSEGV at once", result + "kill -SEGV $$", {"T:one"}, true},
        {"result, SIGKILL at once", result + "kill -KILL $$", {"T:one"}, true},
        {"result, standard error, SIGSEGV at once", result + "echo dying >&2; kill -SEGV $$", {"T:one", "E+:dying\n"},
         true},
        {"result, SIGSEGV 0.3 s later", result + "sleep 0.3; kill -SEGV $$", {"T:one"}, true},
        {"result, SIGKILL 0.3 s later", result + "sleep 0.3; kill -KILL $$", {"T:one"}, true},
        {"no result, SIGSEGV", "kill -SEGV $$", {"T:one", "E-:claude subprocess was killed by signal 11 (SIGSEGV)"},
         false},
        {"no result, SIGKILL",
         "echo dying >&2; kill -KILL $$",
         {"T:one", "E-:claude subprocess was killed by signal 9 (SIGKILL)\ndying\n"},
         false},
    };
    constexpr int kRuns = 10;
    DispatchOpts opts;
    opts.cwd = tmp.path().string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No core file is left behind by the stand-in's SIGSEGV.
        claude("ulimit -c 0\necho '{\"text\":\"one\"}'\n" + c.after_text + "\n");
        int complete = 0;
        for (int i = 0; i < kRuns; ++i) {
            const auto events = events_of("p", opts);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(texts(events), c.texts) << "run " << i;
            if (events.back().is<DispatchEvent::Done>()) {
                ++complete;
                EXPECT_EQ(events.back().as<DispatchEvent::Done>().usage_out, 2u) << "run " << i;
            }
        }
        EXPECT_EQ(complete, c.complete ? kRuns : 0);
    }
    // The tools still given their moment after an answer end too.
    EXPECT_TRUE(eventually([&] {
        io.restart();
        io.poll();
        return util::reaper_pending() == 0 && zombie_children() == 0;
    }));
}

}  // namespace
}  // namespace velkor::vendors
