/*
 * Exercises the hooks that annotate or record a dispatch instead of guarding it. The density hook
 * runs an external classifier through node and writes its result and source into the context's
 * metadata, falling back to keywords on failure; the cost hook reads that density from the
 * metadata and passes a recommendation on as signals. The audit hook is checked by reading back
 * the rows and events it stored, the metering hook by capturing the log. Fake node scripts,
 * temporary directories and log captures keep each case independent.
 */
#include "hooks/recording_hooks.hpp"

#include "../../../tests/support/run_sync.hpp"
#include "../../../tests/support/stand_ins.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

namespace velkor::hooks {
namespace {

using testing::run_sync;
using testing::ScopedEnv;
using testing::TempDir;
using vendors::DispatchEvent;

// The fresh id matters to the audit test: a context may be started only once, and a second start
// with the same id is refused.
DispatchContext make_context(std::string vendor = "claude-cli", std::string prompt = "p") {
    DispatchContext ctx;
    ctx.principal = {"ffi-user", "tester"};
    ctx.prompt = std::move(prompt);
    ctx.vendor_id = std::move(vendor);
    ctx.dispatch_id = util::new_uuid_v4();
    return ctx;
}

// Supplies a script file that exists and a fake node, so the hook's process handling is tested
// without a real classifier.
class QuarroTest : public ::testing::Test {
protected:
    TempDir tmp;
    // This initialiser uses tmp, and members are initialised in declaration order, so tmp must
    // stay declared above it.
    std::filesystem::path script = tmp.write("quarro/index.js", "// stand-in\n");

    // A stand-in node: records its arguments, then runs `body`.
    void node(const std::string& body) {
        // printf writes one argument per line, which makes the argument boundaries visible to the
        // test. The file is overwritten on each run, and its absence shows that node was not
        // started.
        tmp.script("bin/node", "printf '%s\\n' \"$@\" > '" + (tmp / "args").string() + "'\n" + body);
    }
    // The hook must let the dispatch through whatever the classifier did. at() throws if either
    // metadata key is missing, so a hook that wrote nothing fails the test instead of comparing
    // against null.
    std::pair<util::Json, util::Json> classify(const std::string& prompt, std::optional<std::filesystem::path> path = {}) {
        QuarroClassifyHook hook(path.value_or(script));
        auto ctx = make_context("claude-cli", prompt);
        EXPECT_TRUE(run_sync(hook.pre_dispatch(ctx)).has_value());
        return {ctx.metadata.at("quarro_creation_density"), ctx.metadata.at("quarro_creation_density_source")};
    }
};

TEST_F(QuarroTest, ClassifierOutputGivesTheDensity) {
    ScopedEnv path("PATH", testing::path_with(tmp / "bin"));
    // The array has eight elements and the expected density is 3/8 = 0.375. Elements that are not
    // objects or have no "b" therefore still count in the total, and not every value given for "b"
    // counts as a hit.
    node("echo '[{\"b\":1},{\"b\":0},{\"b\":1.0},{\"b\":true},{\"b\":\"1\"},7,{\"c\":1},{\"b\":1}]'\n");
    auto [density, source] = classify("-starts with a dash");
    EXPECT_EQ(density, util::Json(0.375));
    EXPECT_EQ(source, "classifier");
    // Script path, subcommand and prompt arrive as three separate arguments, and a prompt that
    // starts with a dash is passed unchanged.
    EXPECT_EQ(testing::read_file(tmp / "args"), script.string() + "\nclassify\n-starts with a dash\n");

    // An empty array is a valid answer with density 0, not a division by zero or a fallback;
    // trailing blanks after the JSON are accepted.
    node("printf '[]  \\n'\n");
    auto [empty, source2] = classify("build me a thing");
    EXPECT_EQ(empty, util::Json(0.0));
    EXPECT_EQ(source2, "classifier");
}

TEST_F(QuarroTest, EveryClassifierFailureFallsBackToKeywords) {
    ScopedEnv path("PATH", testing::path_with(tmp / "bin"));
    struct Case {
        std::string node_body;  // empty: no node on PATH
        bool missing_script;
        std::string failure;    // start of the logged failure text
    };
    // The first case prints a valid array but exits with 2, so the exit status outweighs the
    // output and stderr becomes the reason. The second is valid JSON of the wrong type. In the
    // missing-script case node would answer with an empty array, so a "classifier" result there
    // would mean the script check was skipped.
    const std::vector<Case> cases = {
        {"echo boom >&2; echo '[]'; exit 2\n", false, "Quarro CLI failed: boom\n. Using heuristic."},
        {"echo '{\"b\":1}'\n", false, "Expected JSON array from Quarro. Using heuristic."},
        {"echo 'not json'\n", false, "expected ident at line 1 column 2. Using heuristic."},
        // Nested deeper than any JSON read of outside input may be.
        {"echo '" + std::string(200, '[') + std::string(200, ']') + "'\n", false, "recursion limit exceeded"},
        {"echo '[]'\n", true, "Quarro server script not found. Using heuristic."},
        {"", false, "No such file or directory"},
    };
    // A prompt holding a NUL byte cannot be passed whole: the keyword estimate, the classifier
    // never asked with a prompt cut short.
    node("echo '[]'\n");
    std::filesystem::remove(tmp / "args");
    {
        util::LogCapture logs;
        // Length 28 is 15 characters, the NUL and 12 more. The 0.75 comes from the words after the
        // NUL: the part before it reads like the 0.05 question below, so the keyword estimate must
        // see the whole prompt.
        auto [density, source] = classify(std::string("what time is it\0 then fix it", 28));
        EXPECT_EQ(density, util::Json(0.75));
        EXPECT_EQ(source, "heuristic_fallback");
        EXPECT_EQ(logs.find(util::LogLevel::Warn, "Quarro classifier subprocess failed: argument contains a NUL byte. Using heuristic.").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(tmp / "args"));
    }
    for (const auto& c : cases) {
        // Clears the fake left by the previous case, so that the case without a node really has
        // none.
        std::filesystem::remove(tmp / "bin/node");
        // Being declared inside the loop, the override ends with this iteration. It replaces PATH
        // entirely, which also hides any node installed on the machine.
        std::optional<ScopedEnv> no_node;
        if (c.node_body.empty()) {
            std::filesystem::create_directories(tmp / "nothing");
            no_node.emplace("PATH", (tmp / "nothing").string());
        } else {
            node(c.node_body);
        }
        // The keyword estimate has two outcomes here: 0.75 when a creation keyword is found,
        // whatever its case, and 0.05 otherwise. Each failure is tried with all three prompts,
        // since the fallback must not depend on how the classifier failed.
        for (auto [prompt, expected] : std::vector<std::pair<std::string, double>>{
                 {"Please Refactor the parser", 0.75}, {"what time is it?", 0.05}, {"add a prefix", 0.75}}) {
            // A new capture for each prompt, so the count of exactly one warning is per
            // classification.
            util::LogCapture logs;
            auto [density, source] = classify(prompt, c.missing_script ? tmp / "missing.js" : script);
            EXPECT_EQ(density, util::Json(expected)) << prompt;
            EXPECT_EQ(source, "heuristic_fallback");
            auto warnings = logs.find(util::LogLevel::Warn, "Quarro classifier subprocess failed: ");
            ASSERT_EQ(warnings.size(), 1u) << c.failure;
            EXPECT_EQ(warnings[0].target, "velkor_hooks::impls");
            EXPECT_NE(warnings[0].message.find(c.failure), std::string::npos) << warnings[0].message;
        }
    }
}

TEST(CostRoutingHook, RecommendsTheCheapVendorForLowDensity) {
    CostRoutingHook hook;
    struct Case {
        std::string vendor;
        util::Json density;
        bool recommends;
    };
    // The limit is strict: 0.05 and integer 0 qualify, 0.1 does not. A density stored as a string
    // is ignored rather than converted, and "deepseek" gets no recommendation even at 0.05.
    const std::vector<Case> cases = {
        {"claude-cli", 0.05, true}, {"antigravity", 0, true},  {"deepseek", 0.05, false},
        {"claude-cli", 0.1, false}, {"claude-cli", "0.05", false}, {"claude-cli", nullptr, false},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(c.vendor);
        // A null in the table stands for a missing key, as when no density was written before this
        // hook ran.
        if (!c.density.is_null()) ctx.metadata["quarro_creation_density"] = c.density;
        ASSERT_TRUE(run_sync(hook.pre_dispatch(ctx)).has_value());
        EXPECT_EQ(ctx.metadata.count("cost_routing_recommendation"), c.recommends ? 1u : 0u) << c.vendor << c.density;
        // The same context is carried through all three callbacks. The recommendation is repeated
        // on the event and, with a "Completed: " prefix, at the end, even though the outcome is a
        // failure.
        auto event_signals = run_sync(hook.on_event(ctx, DispatchEvent{DispatchEvent::TextDelta{"x"}}));
        auto post = run_sync(hook.post_dispatch(ctx, DispatchOutcome{DispatchOutcome::Failed{"x"}}));
        if (c.recommends) {
            const std::string rec = "Creation density is low (< 0.1). Suggested cheap alternative: 'dexlan'";
            EXPECT_EQ(ctx.metadata["cost_routing_recommendation"], rec);
            EXPECT_EQ(event_signals, Signals{HookSignal::info(rec)});
            EXPECT_EQ(post, Signals{HookSignal::info("Completed: " + rec)});
        } else {
            EXPECT_TRUE(event_signals.empty());
            EXPECT_TRUE(post.empty());
        }
    }
}

TEST(AuditWriteHook, RecordsStartEventsAndEnd) {
    TempDir tmp;
    // The hook and the test work on the same store, so the assertions below read what was really
    // written instead of what the hook reports.
    auto store = audit::AuditManager::open(tmp / "audit.db");
    ASSERT_TRUE(store.has_value()) << store.error().full();
    AuditWriteHook hook(*store);

    auto ctx = make_context("dexlan", "hello");
    ASSERT_TRUE(run_sync(hook.pre_dispatch(ctx)).has_value());
    // One event of each kind. The list ends with Done while the outcome passed to post_dispatch is
    // Failed; the row's status follows the outcome, not the last event.
    const std::vector<DispatchEvent> events = {
        DispatchEvent::Started{ctx.dispatch_id, std::chrono::system_clock::now()},
        DispatchEvent::TextDelta{"hi"},
        DispatchEvent::ToolUse{"run_shell_command", util::Json{{"command", "ls"}}},
        DispatchEvent::Error{vendors::ErrorKind::VendorInternal, true, "oops"},
        DispatchEvent::Done{ctx.dispatch_id, 1, 2, std::chrono::system_clock::now()},
    };
    for (const auto& e : events) EXPECT_TRUE(run_sync(hook.on_event(ctx, e)).empty());
    EXPECT_TRUE(run_sync(hook.post_dispatch(ctx, DispatchOutcome{DispatchOutcome::Failed{"x"}})).empty());

    auto id = audit::parse_dispatch_id(ctx.dispatch_id).value();
    auto rows = store->get_dispatches(10);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].vendor_id, "dexlan");
    EXPECT_EQ((*rows)[0].prompt, "hello");
    EXPECT_EQ((*rows)[0].principal.id, "ffi-user");
    EXPECT_EQ((*rows)[0].status, "Failed");
    EXPECT_TRUE((*rows)[0].finished_at.has_value());
    auto stored = store->get_events(id);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 5u);
    // Started and Done store an empty object, so their ids, times and token counts are absent from
    // the payload. Keys come out sorted, "input" before "name", which makes comparing the dumped
    // text reliable.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Started", "{}"},
        {"TextDelta", R"({"text":"hi"})"},
        {"ToolUse", R"({"input":{"command":"ls"},"name":"run_shell_command"})"},
        {"Error", R"({"kind":"VendorInternal","message":"oops","recoverable":true})"},
        {"Done", "{}"},
    };
    // Sequence numbers start at 1, hence i + 1 for index i.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ((*stored)[i].sequence, i + 1);
        EXPECT_EQ((*stored)[i].event_type, expected[i].first);
        EXPECT_EQ(util::dump((*stored)[i].payload), expected[i].second);
    }

    // A second dispatch numbers its events from 1 again and completes as "Success".
    auto ctx2 = make_context();
    ASSERT_TRUE(run_sync(hook.pre_dispatch(ctx2)).has_value());
    run_sync(hook.on_event(ctx2, DispatchEvent{DispatchEvent::TextDelta{"x"}}));
    run_sync(hook.post_dispatch(ctx2, DispatchOutcome{DispatchOutcome::Success{}}));
    auto events2 = store->get_events(audit::parse_dispatch_id(ctx2.dispatch_id).value());
    ASSERT_EQ(events2->size(), 1u);
    EXPECT_EQ((*events2)[0].sequence, 1u);
    auto all = store->get_dispatches(10);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    // Rows are matched by id, so the check does not rely on the order in which the store returns
    // them.
    for (const auto& row : *all)
        EXPECT_EQ(row.status, row.id == audit::parse_dispatch_id(ctx2.dispatch_id).value() ? "Success" : "Failed");

    // A start that cannot be recorded (the id exists already) blocks the dispatch.
    auto blocked = run_sync(hook.pre_dispatch(ctx2));
    // ctx2 was started and completed above, so its id is taken. The refusal offers no bypass flag:
    // a dispatch that cannot be audited has no option to go ahead.
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().hook, "audit-write");
    EXPECT_FALSE(blocked.error().bypass_flag.has_value());
    EXPECT_EQ(blocked.error().message, "Failed to record start of dispatch in audit log: Failed to insert dispatch row");
}

// Runs the hook once with token counts and a model, and once with a failure and no model, to pin
// both shapes of the record.
TEST(MeteringHook, LogsOneUsageRecordAndOneSignal) {
    MeteringHook hook;
    for (bool ok : {true, false}) {
        auto ctx = make_context("antigravity");
        if (ok) ctx.opts.model = "m1";
        util::LogCapture logs;
        auto outcome = ok ? DispatchOutcome{DispatchOutcome::Success{{}, 12, 34}} : DispatchOutcome{DispatchOutcome::Failed{"x"}};
        auto signals = run_sync(hook.post_dispatch(ctx, outcome));
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0], HookSignal::info("metered dispatch " + ctx.dispatch_id + (ok ? ": 12+34 tokens (ok)" : ": 0+0 tokens (failed)")));
        std::vector<util::LogRecord> records;
        // The capture may hold records for other targets, so only those sent to the audit target
        // are counted.
        for (const auto& r : logs.records())
            if (r.target == "velkor_audit") records.push_back(r);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, util::LogLevel::Info);
        auto record = util::Json::parse(records[0].message);
        EXPECT_EQ(util::dump(record), records[0].message);  // compact, keys in order
        EXPECT_EQ(record["event_type"], "ModelUsage");
        EXPECT_EQ(record["trace_id"], ctx.dispatch_id);
        // 36 is the length of a UUID in text form, hyphens included.
        EXPECT_EQ(record["id"].get<std::string>().size(), 36u);
        EXPECT_EQ(record["timestamp"].get<std::string>().back(), 'Z');
        // The metadata keeps the same keys in both runs: without a model the hint is null rather
        // than left out, and a failed dispatch reports zero tokens.
        const util::Json meta = {{"model_hint", ok ? util::Json("m1") : util::Json(nullptr)},
                                 {"ok", ok},
                                 {"tokens_in", ok ? 12 : 0},
                                 {"tokens_out", ok ? 34 : 0},
                                 {"vendor", "antigravity"}};
        EXPECT_EQ(record["metadata"], meta);
    }
}

}  // namespace
}  // namespace velkor::hooks
