/*
 * Runs the DEXLAN vendor against real child processes and checks the events, errors and leftover
 * processes that result. Each test writes a short shell body as the bridge script, starts a
 * dispatch or a health probe on the shared io context, and compares the event names and payloads
 * it gets back. What the child saw, such as its request, working directory or process ids, comes
 * back through files in the test's temporary folder. A bridge body normally prints one line first
 * and then reads one request line, because the vendor writes its request only after that first
 * line.
 */
#include "vendors/dexlan.hpp"

#include "harness.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

namespace velkor::vendors {
namespace {

using namespace testing;
using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;
using velkor::testing::read_file;

// The project folder holds the bridge script; a stand-in python3 on PATH runs it with sh.
class DexlanTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the project
    // path, the script and PATH are all built from it.
    TempDir tmp;
    std::filesystem::path project = tmp / "project";
    std::filesystem::path script = tmp.write("project/dexlan_bridge.py", "");
    // The bridges call tools such as cat, head and sleep by bare name, so PATH has to reach the
    // system folders as well as this one.
    ScopedEnv path{"PATH", velkor::testing::path_with(tmp / "bin")};
    asio::io_context io;

    // The exec matters: sh takes over the process the vendor spawned, so $$ in a bridge body, its
    // exit status and a signal that kills it all belong to the vendor's direct child. The quoted
    // "$@" passes the script path on unchanged even if it holds spaces.
    DexlanTest() { tmp.script("bin/python3", "exec /bin/sh \"$@\"\n"); }

    // Overwrites the file that the vendor's script path names, so a vendor built earlier runs the
    // new body at its next dispatch. Several tests rely on this and keep one vendor across bodies.
    void bridge(const std::string& body) { tmp.write("project/dexlan_bridge.py", body); }
    DexlanSmallModelVendor vendor() { return DexlanSmallModelVendor(script, project); }
    // The result is spliced between single quotes in the shell bodies, which works as long as the
    // path holds no single quote itself.
    std::string out(const std::string& name) { return (tmp / name).string(); }
};

TEST_F(DexlanTest, StreamsTextUntilDone) {
    // The first line is taken as the bridge's announcement whatever it says, so the text "ignored"
    // never becomes an event. Of the lines after the request only a, b and c count: a carriage
    // return before the newline is tolerated, while blank lines, text that is not JSON, a text
    // event without text, unknown or non-string events and a bare array are skipped without ending
    // the answer. Nothing after "done" is delivered.
    bridge("echo '{\"event\":\"text\",\"text\":\"ignored\"}'\n"
           "IFS= read -r req; printf '%s\\n' \"$req\" > '" + out("req") + "'; pwd > '" + out("pwd") + "'\n"
           "echo '{\"event\":\"text\",\"text\":\"a\"}'\n"
           "printf '{\"event\":\"text\",\"text\":\"b\"}\\r\\n'\n"
           "echo; echo '   '; echo 'not json'; echo '{\"event\":\"text\"}'; echo '{\"event\":\"progress\"}'\n"
           "echo '{\"event\":5}'; echo '[1]'; echo '{\"event\":\"text\",\"text\":\"c\",\"x\":1}'\n"
           // Nested deeper than any JSON read of outside input may be: not a readable line.
           "echo '{\"event\":\"text\",\"text\":\"deep\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}'\n"
           "echo '{\"event\":\"done\"}'\n"
           "echo '{\"event\":\"text\",\"text\":\"after done\"}'\n");
    // These options are set so that the request check below can show that none of them reaches the
    // bridge: only the prompt is sent.
    DispatchOpts opts;
    opts.model = "other";
    opts.temperature = 0.1f;
    opts.max_tokens = 7;
    opts.history = {{"user", "old"}};
    auto v = vendor();
    auto events = dispatch_all(io, v, "hi", opts);
    ASSERT_TRUE(events.has_value()) << events.error().display();
    ASSERT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "TextDelta", "TextDelta", "Done"}));
    EXPECT_EQ(events->at(1).as<DispatchEvent::TextDelta>().text, "a");
    EXPECT_EQ(events->at(2).as<DispatchEvent::TextDelta>().text, "b");
    EXPECT_EQ(events->at(3).as<DispatchEvent::TextDelta>().text, "c");
    const auto& started = events->front().as<DispatchEvent::Started>();
    const auto& done = events->back().as<DispatchEvent::Done>();
    // Started and Done carry the same id, which ties the two ends of one dispatch together.
    EXPECT_EQ(started.dispatch_id, done.dispatch_id);
    EXPECT_EQ(done.usage_in, 0u);
    EXPECT_EQ(done.usage_out, 0u);
    // The whole request is one line of JSON ended by a newline, since the bridge reads it with a
    // line read. The comparison is exact, so key order counts too.
    EXPECT_EQ(read_file(tmp / "req"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dispatch\",\"params\":{\"prompt\":\"hi\"}}\n");
    // No working directory was given in the options, so the child runs in the project folder.
    EXPECT_EQ(read_file(tmp / "pwd"), project.string() + "\n");

    // A second dispatch has its own id.
    auto again = dispatch_all(io, v, "hi");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->front().as<DispatchEvent::Started>().dispatch_id, started.dispatch_id);
}

TEST_F(DexlanTest, ErrorEventsAndAnswersWithoutDone) {
    // The lines run after the handshake, and an empty error means that no Error event is expected.
    struct Case {
        std::string lines;
        std::vector<std::string> names;
        std::string error;
    };
    // An error event ends the reading: in the first case the text "x" that follows it is not
    // delivered. A message that is missing or is not a string, such as 7, falls back to the fixed
    // wording.
    const std::vector<Case> cases = {
        {"echo '{\"event\":\"error\"}'; echo '{\"event\":\"text\",\"text\":\"x\"}'", {"Started", "Error", "Done"},
         "Unknown DEXLAN error"},
        {"echo '{\"event\":\"text\",\"text\":\"x\"}'; echo '{\"event\":\"error\",\"message\":\"model gone\"}'",
         {"Started", "TextDelta", "Error", "Done"}, "model gone"},
        {"echo '{\"event\":\"error\",\"message\":7}'", {"Started", "Error", "Done"}, "Unknown DEXLAN error"},
        // Output that ends without "done" still ends with Done, without an error.
        {"echo '{\"event\":\"text\",\"text\":\"x\"}'", {"Started", "TextDelta", "Done"}, ""},
    };
    for (const auto& c : cases) {
        // Reading the request before answering keeps the vendor's write from meeting a closed
        // pipe, which would give a different error from the one under test.
        bridge("echo '{\"event\":\"ready\"}'; IFS= read -r req\n" + c.lines + "\n");
        auto v = vendor();
        auto events = dispatch_all(io, v, "p");
        ASSERT_TRUE(events.has_value());
        EXPECT_EQ(names(*events), c.names) << c.lines;
        for (const auto& e : *events) {
            // An error that the bridge reports itself is recoverable and is followed by Done. When
            // the process or its output fails, as in the tests below, the Error is not recoverable
            // and is the last event.
            if (const auto* err = e.get_if<DispatchEvent::Error>()) {
                EXPECT_EQ(err->message, c.error);
                EXPECT_TRUE(err->recoverable);
                EXPECT_EQ(err->kind, ErrorKind::VendorInternal);
            }
        }
    }
}

// Bytes that are not UTF-8 are replaced and the reading goes on to "done", but the answer ends as
// an error naming the first such line: its text is not what the bridge wrote.
TEST_F(DexlanTest, InvalidUtf8IsReplacedTheReadingGoesOnAndTheAnswerEndsAsAnError) {
    bridge("echo '{\"event\":\"ready\"}'; IFS= read -r req\n"
           "printf '{\"event\":\"text\",\"text\":\"a\\377b\"}\\n'; echo '{\"event\":\"text\",\"text\":\"x\"}'; "
           "echo '{\"event\":\"done\"}'\n");
    auto v = vendor();
    auto events = dispatch_all(io, v, "p");
    ASSERT_TRUE(events.has_value());
    // The bridge did send "done", yet the closing event is the Error and no Done stands beside it.
    ASSERT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "TextDelta", "Error"}));
    // The three bytes are U+FFFD in UTF-8. The literal is split because a hex escape takes in
    // every hex digit that follows, so an adjoining b would become part of the last escape.
    EXPECT_EQ((*events)[1].as<DispatchEvent::TextDelta>().text, "a\xEF\xBF\xBD" "b");
    const auto& err = events->back().as<DispatchEvent::Error>();
    EXPECT_FALSE(err.recoverable);
    EXPECT_EQ(err.message, "DEXLAN bridge wrote bytes that are not UTF-8 (first on line 2 of its output); they were "
                           "replaced with U+FFFD");
}

TEST_F(DexlanTest, ChildFailuresAreNeverAnEmptyAnswer) {
    // Exits unsuccessfully before answering: an Error ends the stream, no Done.
    bridge("echo '{\"event\":\"ready\"}'; IFS= read -r req; echo oops >&2; exit 3\n");
    auto v = vendor();
    auto events = dispatch_all(io, v, "p");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(names(*events), (std::vector<std::string>{"Started", "Error"}));
    const auto& err = events->back().as<DispatchEvent::Error>();
    EXPECT_FALSE(err.recoverable);
    // What the child wrote to standard error is appended after the colon, with its newline. The
    // next case writes nothing there, and its message ends without a colon.
    EXPECT_EQ(err.message, "DEXLAN subprocess ended with exit status 3 without an answer:\noops\n");

    // The same exit in the middle of an answer, before "done": the text stays, the answer is not
    // complete.
    bridge("echo '{\"event\":\"ready\"}'; IFS= read -r req; echo '{\"event\":\"text\",\"text\":\"x\"}'; exit 3\n");
    events = dispatch_all(io, v, "p");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "Error"}));
    EXPECT_EQ(events->back().as<DispatchEvent::Error>().message,
              "DEXLAN subprocess ended with exit status 3 before its answer was done");

    // After "done", the exit status does not undo the answer.
    bridge("echo '{\"event\":\"ready\"}'; IFS= read -r req; echo '{\"event\":\"text\",\"text\":\"x\"}'; "
           "echo '{\"event\":\"done\"}'; exit 3\n");
    EXPECT_EQ(names(*dispatch_all(io, v, "p")), (std::vector<std::string>{"Started", "TextDelta", "Done"}));

    // Success without a word is an empty answer, as the bridge meant it.
    bridge("echo '{\"event\":\"ready\"}'; IFS= read -r req\n");
    EXPECT_EQ(names(*dispatch_all(io, v, "p")), (std::vector<std::string>{"Started", "Done"}));
}

TEST_F(DexlanTest, RequestThatCannotBeWrittenEndsWithOneErrorAndTheChildIsReaped) {
    // The bridge closes its input before announcing itself, so the request meets a closed pipe.
    bridge("exec 0<&-; echo '{\"event\":\"ready\"}'; exec sleep 0.2\n");
    auto v = vendor();
    auto events = dispatch_all(io, v, "p");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(names(*events), (std::vector<std::string>{"Started", "Error"}));
    const auto& err = events->back().as<DispatchEvent::Error>();
    EXPECT_FALSE(err.recoverable);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the message may go on after it.
    EXPECT_EQ(err.message.rfind("Failed to write request to DEXLAN subprocess: Broken pipe", 0), 0u) << err.message;
    // Waits at most 1000 times 5 ms, about 5 seconds. The io context is not run here, so the
    // reaping has to finish without it.
    for (int i = 0; i < 1000 && (util::reaper_pending() > 0 || zombie_children() > 0); ++i) ::usleep(5000);
    EXPECT_EQ(zombie_children(), 0);
    EXPECT_EQ(util::reaper_pending(), 0u);
}

TEST_F(DexlanTest, ChildThatReadsUntilEndOfInputFinishes) {
    // cat returns only at end of input, so this bridge answers only if the vendor closes the
    // child's input after the request. If the pipe were held open, both sides would wait for each
    // other.
    bridge("echo '{\"event\":\"ready\"}'; cat > '" + out("all-input") + "'\n"
           "echo '{\"event\":\"text\",\"text\":\"read it all\"}'; echo '{\"event\":\"done\"}'\n");
    auto v = vendor();
    auto events = dispatch_all(io, v, "line one\nline two");
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "Done"}));
    // The newline inside the prompt travels as a JSON escape, so the request stays a single line.
    EXPECT_EQ(read_file(tmp / "all-input"),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dispatch\",\"params\":{\"prompt\":\"line one\\nline two\"}}\n");
}

TEST_F(DexlanTest, WorkingDirectoryAndInterpreter) {
    // The plain word "ready" is enough here, since a dispatch does not check what the first line
    // says; a health probe does.
    bridge("echo ready; pwd > '" + out("pwd") + "'; echo \"$0\" > '" + out("interp") + "'\n");
    std::filesystem::create_directories(tmp / "work");
    DispatchOpts opts;
    opts.cwd = (tmp / "work").string();
    auto v = vendor();
    ASSERT_TRUE(dispatch_all(io, v, "p", opts).has_value());
    // A working directory in the options takes the place of the project folder.
    EXPECT_EQ(read_file(tmp / "pwd"), (tmp / "work").string() + "\n");
    EXPECT_EQ(v.interpreter(), "python3");

    // The project's virtual environment wins over python3 from PATH.
    tmp.script("project/.venv/bin/python3", "echo venv > '" + out("venv") + "'\nexec /bin/sh \"$@\"\n");
    // The vendor was built before this file existed, so the interpreter is looked up at each call
    // and not fixed in the constructor.
    EXPECT_EQ(v.interpreter(), (project / ".venv/bin/python3").string());
    ASSERT_TRUE(dispatch_all(io, v, "p").has_value());
    EXPECT_EQ(read_file(tmp / "venv"), "venv\n");
    EXPECT_EQ(read_file(tmp / "pwd"), project.string() + "\n");

    // A working directory holding a NUL byte is refused, never entered cut short.
    std::filesystem::remove(tmp / "pwd");
    // The length of 11 covers the NUL and the ten characters after it; without it the string would
    // end at the NUL. Cut there, the path would name the existing work folder, the child would
    // start and the pwd file would come back, which is why that file is removed first.
    opts.cwd = (tmp / "work").string() + std::string("\0/elsewhere", 11);
    auto refused = dispatch_all(io, v, "p", opts);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              VendorError::internal("Failed to spawn DEXLAN subprocess: working directory contains a NUL byte"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwd"));
}

TEST_F(DexlanTest, StartFailures) {
    // The quote in the file name shows that the message prints the path quoted, with a backslash
    // before inner quotes.
    DexlanSmallModelVendor missing(tmp / "no \"such\".py", project);
    auto d = run(io, missing.dispatch("p", {}));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), VendorError::Kind::Unavailable);
    EXPECT_EQ(d.error().display(),
              "vendor unavailable: DEXLAN bridge script not found at \"" + (tmp / "no \\\"such\\\".py").string() + "\"");
    auto h = run(io, missing.health());
    ASSERT_FALSE(h.has_value());
    // A missing script gives a health probe exactly the error a dispatch gives.
    EXPECT_EQ(h.error(), d.error());

    // The project folder holds no python3, so the script is found but the interpreter is not, and
    // the failure is Internal where the missing script was Unavailable. This guard ends before the
    // fixture's own PATH guard, so the values are restored in reverse order.
    ScopedEnv no_python("PATH", (tmp / "project").string());
    auto v = vendor();
    auto d2 = run(io, v.dispatch("p", {}));
    ASSERT_FALSE(d2.has_value());
    EXPECT_EQ(d2.error().kind(), VendorError::Kind::Internal);
    EXPECT_EQ(d2.error().text().rfind("Failed to spawn DEXLAN subprocess: No such file or directory", 0), 0u);
    auto h2 = run(io, v.health());
    ASSERT_FALSE(h2.has_value());
    EXPECT_EQ(h2.error().text().rfind("Failed to spawn DEXLAN for health check: No such file or directory", 0), 0u);
}

TEST_F(DexlanTest, HealthProbe) {
    struct Case {
        std::string body;
        std::string error;  // empty: healthy
    };
    // A probe needs a real ready event, then a reply whose status is exactly "healthy"; "ok" and
    // no reply at all fail alike. A sleep with its output sent to /dev/null has closed the pipe,
    // so the vendor sees end of output and not a silent child. The bare string "ready" is valid
    // JSON but not an event object.
    const std::vector<Case> cases = {
        {"echo '{\"event\":\"ready\"}'; IFS= read -r req; printf '%s\\n' \"$req\" > '" + out("hreq") +
             "'; echo '{\"status\":\"healthy\"}'",
         ""},
        {"echo '{\"event\":\"ready\"}'; IFS= read -r req; echo '{\"status\":\"ok\"}'", "Health check response invalid"},
        {"echo '{\"event\":\"ready\"}'; IFS= read -r req", "Health check response invalid"},
        {"echo '{\"event\":\"ready\"}'; cat >/dev/null; echo '{\"status\":\"healthy\"}'", ""},
        // No ready line: the child is killed (it would sleep for a long time) and awaited.
        {"echo '{\"event\":\"text\"}'; exec sleep 1000", "Bridge failed to send ready event"},
        {"exec sleep 1000 >/dev/null", "Bridge failed to send ready event"},
        {"echo '\"ready\"'", "Bridge failed to send ready event"},
        {"exec 0<&-; echo '{\"event\":\"ready\"}'; exec sleep 1000", "Failed to write health check"},
    };
    for (const auto& c : cases) {
        bridge(c.body + "\n");
        auto v = vendor();
        auto h = run(io, v.health());
        if (c.error.empty()) {
            ASSERT_TRUE(h.has_value()) << c.body << ": " << h.error().display();
            EXPECT_TRUE(h->reachable);
            EXPECT_TRUE(h->authenticated);
            // The version does not come from the bridge: neither healthy body sends one.
            EXPECT_EQ(h->vendor_version, std::optional<std::string>("Phi-2-geometry-viz-v1"));
        } else {
            ASSERT_FALSE(h.has_value()) << c.body;
            EXPECT_EQ(h.error(), VendorError::internal(c.error)) << c.body;
        }
    }
    // Only the first case writes this file. A probe uses id 2 and has no params, unlike a
    // dispatch.
    EXPECT_EQ(read_file(tmp / "hreq"), "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"health\"}\n");
    EXPECT_TRUE(eventually([] { return util::reaper_pending() == 0 && zombie_children() == 0; }));
}

TEST_F(DexlanTest, SlowConsumerGetsBackPressure) {
    // The whole stream is 152 events: Started, 150 texts and Done.
    bridge("echo ready; IFS= read -r req\n"
           "i=0; while [ $i -lt 150 ]; do echo '{\"event\":\"text\",\"text\":\"t\"}'; i=$((i+1)); done\n"
           "echo '{\"event\":\"done\"}'\n");
    auto v = vendor();
    auto rx = run(io, v.dispatch("p", {}));
    ASSERT_TRUE(rx.has_value());
    // Lets the dispatch run as far as it can while nobody receives, so that the channel is full
    // before the counting starts.
    settle(io);
    std::size_t buffered = 0;
    while (rx->try_recv()) ++buffered;
    // 100 events fill the channel and the task waits with the 101st, which moves in as soon as
    // the first is taken.
    EXPECT_EQ(buffered, 101u);
    auto rest = run(io, collect(std::move(*rx)));
    // The 101 events taken were Started and 100 texts, which leaves 50 texts and Done. The sum
    // shows that waiting on a full channel loses and repeats nothing.
    EXPECT_EQ(buffered + rest.size(), 1u + 150u + 1u);
    EXPECT_TRUE(rest.back().is<DispatchEvent::Done>());
}

// The bridge and everything it started end with the stream: its consumer went away, the bridge
// answered (and stayed), or a health probe was given up.
TEST_F(DexlanTest, NoProcessOutlivesItsDispatch) {
    const std::string pids = out("pids");
    KillOnExit cleanup{pids};
    // $$ is the bridge and $! its background job, so the file lists two processes. It is written
    // before the text event, so a test that has received that event can rely on the file being
    // there. A later exec keeps the bridge's process id.
    const std::string starts = "echo ready; IFS= read -r req; sleep 1000 & echo $$ $! > '" + pids + "'\n"
                               "echo '{\"event\":\"text\",\"text\":\"a\"}'\n";
    auto v = vendor();

    bridge(starts + "exec sleep 1000\n");
    {
        auto rx = run(io, v.dispatch("p", {}));
        ASSERT_TRUE(rx.has_value());
        EXPECT_TRUE(run(io, rx->recv())->is<DispatchEvent::Started>());
        EXPECT_TRUE(run(io, rx->recv())->is<DispatchEvent::TextDelta>());
        ASSERT_EQ(read_pids(pids).size(), 2u);
    }
    // The receiver was destroyed at the end of the block, and the dispatch can notice that only
    // while the context runs. A stopped context makes poll return at once, hence the restart
    // before each poll.
    EXPECT_TRUE(eventually([&] {
        io.restart();
        io.poll();
        return none_alive(read_pids(pids));
    }));

    // Its last line sent, the bridge stays alive (and its job holds the output pipe): the answer
    // is complete all the same.
    bridge(starts + "echo '{\"event\":\"done\"}'; exec sleep 1000\n");
    // The limit of 20 seconds lies far below the bridge's sleep of 1000, so a dispatch that waited
    // for the process to exit would fail here and not stall the run.
    auto events = run_within(io, collect(*run(io, v.dispatch("p", {}))), std::chrono::seconds(20));
    ASSERT_TRUE(events.has_value()) << "the answer never ended";
    EXPECT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "Done"}));
    EXPECT_TRUE(eventually([&] {
        io.restart();
        io.poll();
        return none_alive(read_pids(pids));
    }));

    // The same bridge exits without "done", its job holding the pipe.
    bridge(starts);
    // The background job inherited the output pipe, so end of output would not come for 1000
    // seconds. The answer has to end because the bridge itself exited, and with status 0 it ends
    // as Done.
    events = run_within(io, collect(*run(io, v.dispatch("p", {}))), std::chrono::seconds(20));
    ASSERT_TRUE(events.has_value()) << "the answer never ended";
    EXPECT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "Done"}));
    EXPECT_TRUE(eventually([&] { return none_alive(read_pids(pids)); }));

    // A healthy answer from a bridge that stays, and a probe that hangs and is given up.
    bridge("echo '{\"event\":\"ready\"}'; IFS= read -r req; sleep 1000 & echo $$ $! > '" + pids +
           "'\necho '{\"status\":\"healthy\"}'; exec sleep 1000\n");
    auto healthy = run_within(io, v.health(), std::chrono::seconds(20));
    ASSERT_TRUE(healthy.has_value()) << "the probe never ended";
    // The outer value says that the probe finished in time, the inner one that it found the bridge
    // healthy.
    EXPECT_TRUE(healthy->has_value());
    EXPECT_TRUE(eventually([&] { return none_alive(read_pids(pids)); }));
    // No first line is ever written, so the probe is still waiting for the ready event when it is
    // dropped after 300 ms.
    bridge("sleep 1000 & echo $$ $! > '" + pids + "'; exec sleep 1000\n");
    EXPECT_TRUE(health_given_up(io, v, std::chrono::milliseconds(300)));
    EXPECT_TRUE(eventually([&] { return none_alive(read_pids(pids)); }));
    EXPECT_TRUE(eventually([] { return util::reaper_pending() == 0 && zombie_children() == 0; }));
}

TEST_F(DexlanTest, OutputIsBounded) {
    // 9437184 bytes are 9 times 1048576, just above the line limit of 8 MiB. tr turns the zero
    // bytes into letters, so only the length is at fault.
    const std::string nine_mib = "head -c 9437184 /dev/zero | tr '\\0' a";
    // The two limits are reached separately. The first case is one line of 9 MiB. The second cuts
    // each text to 1 MiB, well within the line limit, but five of them make 5 MiB and pass the 4
    // MiB allowed for the whole answer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {nine_mib + "; echo", "DEXLAN bridge wrote a line longer than 8 MiB; the rest of its output was not read"},
        {"i=0; while [ $i -lt 5 ]; do printf '{\"event\":\"text\",\"text\":\"'; " + nine_mib +
             " | head -c 1048576; echo '\"}'; i=$((i+1)); done",
         "DEXLAN answer longer than 4 MiB; the rest of its output was not read"},
    };
    for (const auto& [lines, error] : cases) {
        bridge("echo ready; IFS= read -r req; " + lines + "\n");
        auto v = vendor();
        auto events = dispatch_all(io, v, "p");
        ASSERT_TRUE(events.has_value());
        // Only the last event is checked, because texts that arrived before the limit was passed
        // may come ahead of it.
        ASSERT_TRUE(events->back().is<DispatchEvent::Error>()) << error;
        EXPECT_EQ(events->back().as<DispatchEvent::Error>().message, error);
        EXPECT_FALSE(events->back().as<DispatchEvent::Error>().recoverable);
    }
}

TEST_F(DexlanTest, ABridgeKilledMidAnswerIsAnError) {
    // The bridge kills itself, and as it is the very process the vendor spawned, the vendor sees a
    // death by signal and not a shell's exit status of 137.
    bridge("echo ready; IFS= read -r req; echo '{\"event\":\"text\",\"text\":\"a\"}'; kill -9 $$\n");
    auto v = vendor();
    auto events = dispatch_all(io, v, "p");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(names(*events), (std::vector<std::string>{"Started", "TextDelta", "Error"}));
    EXPECT_EQ(events->back().as<DispatchEvent::Error>().message, "DEXLAN subprocess was killed by signal 9 (SIGKILL)");
    EXPECT_FALSE(events->back().as<DispatchEvent::Error>().recoverable);
}

}  // namespace
}  // namespace velkor::vendors
