/*
 * Checks how drive_dispatch takes a dispatch through a hook chain, which text it returns and which
 * outcome the hooks are given. A scripted vendor supplies fixed events or a start error, a probe
 * hook logs the phases it is called in, and `drive` joins the two for the first tests. The later
 * tests use the built-in chain with an audit store in a temporary folder. HOME points there too,
 * so no classifier script is found and the density comes from the keywords, the same on each run.
 */
#include "hooks/driver.hpp"

#include "../../../tests/support/run_sync.hpp"
#include "../../../tests/support/stand_ins.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "vendors/sandbox.hpp"

#include <gtest/gtest.h>

namespace velkor::hooks {
namespace {

using testing::run_sync;
using vendors::DispatchEvent;

// A vendor that streams a fixed list of events, or fails to start.
class ScriptedVendor final : public vendors::AgentVendor {
public:
    explicit ScriptedVendor(std::vector<DispatchEvent> events) : events_(std::move(events)) {}
    explicit ScriptedVendor(vendors::VendorError error) : error_(std::move(error)) {}

    std::string_view id() const override { return "scripted"; }
    std::string_view display_name() const override { return "Scripted"; }
    vendors::CostProfile cost_profile() const override { return {}; }
    vendors::CreationDensityStrength creation_density_strength() const override {
        return vendors::CreationDensityStrength::Low;
    }
    asio::awaitable<vendors::DispatchResult> dispatch(std::string prompt, vendors::DispatchOpts opts) override {
        // Counted and recorded before the error check, so a dispatch that fails to start still
        // shows as a call.
        ++calls;
        seen_prompt = prompt;
        seen_opts = opts;
        if (error_) co_return std::unexpected(*error_);
        auto [tx, rx] = util::channel<DispatchEvent>(100);
        // The whole list is queued before the receiver is handed over, so no second coroutine has
        // to feed it. The result of the send is dropped, so a scripted list has to fit into the
        // 100 slots.
        for (auto& e : events_) (void)tx.try_send(e);
        co_return std::move(rx);
    }
    asio::awaitable<vendors::HealthResult> health() override { co_return vendors::HealthStatus{}; }

    int calls = 0;
    std::string seen_prompt;
    vendors::DispatchOpts seen_opts;

private:
    std::vector<DispatchEvent> events_;
    std::optional<vendors::VendorError> error_;
};

// Records every phase it sees.
struct Probe : SdkHook {
    explicit Probe(bool block = false) : block(block) {}
    bool block;
    // Mutable because the hook operations are const. No lock is needed, as each probe serves a
    // single dispatch.
    mutable std::vector<std::string> log;
    mutable std::optional<DispatchOutcome> outcome;

    asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext&) const override {
        log.push_back("pre");
        if (block) co_return std::unexpected(HookViolation{"x", "probe", std::nullopt});
        co_return PreDispatchResult{};
    }
    asio::awaitable<Signals> on_event(const DispatchContext&, const DispatchEvent& e) const override {
        log.push_back(std::string(e.type_name()));
        // This signal and the violation from post_dispatch must leave no trace in the returned
        // text, which the tests compare in full.
        co_return Signals{HookSignal::warning("ignored")};
    }
    asio::awaitable<Signals> post_dispatch(const DispatchContext&, const DispatchOutcome& o) const override {
        log.push_back("post");
        outcome = o;
        co_return Signals{HookSignal::violation("ignored")};
    }
};

// What one driven dispatch gave: the returned text and copies of the probe's records. `outcome`
// stays empty when post_dispatch was not reached.
struct Driven {
    std::string text;
    std::vector<std::string> log;
    std::optional<DispatchOutcome> outcome;
};

Driven drive(ScriptedVendor& vendor, bool block = false) {
    auto probe = std::make_unique<Probe>(block);
    // The chain takes over the probe, so this pointer is the way back to it. It is valid while
    // `chain` lives; the return statement copies the records before the chain is destroyed.
    const Probe* p = probe.get();
    HookChain chain;
    chain.push(std::move(probe));
    auto text = run_sync(drive_dispatch(chain, vendor, bridge_context("scripted", "the prompt")));
    return {text, p->log, p->outcome};
}

TEST(DriveDispatch, ResultTextAndOutcome) {
    using E = DispatchEvent;
    // An error in mid-stream does not end the dispatch: "b" and Done still reach the hook, and the
    // error's text stands between the two deltas on a new line. The outcome is failed all the
    // same, with a general reason instead of "boom".
    ScriptedVendor mixed({E::Started{"id", {}}, E::TextDelta{"a"}, E::Error{vendors::ErrorKind::Network, true, "boom"},
                          E::TextDelta{"b"}, E::Done{"id", 5, 6, {}}});
    auto r = drive(mixed);
    EXPECT_EQ(r.text, "a\n[Error: boom]b");
    EXPECT_EQ(r.log, (std::vector<std::string>{"pre", "Started", "TextDelta", "Error", "TextDelta", "Done", "post"}));
    ASSERT_TRUE(r.outcome && r.outcome->failed());
    EXPECT_EQ(r.outcome->failed()->reason, "Dispatch encountered errors");
    // The vendor got the context's prompt and the bridge's options.
    EXPECT_EQ(mixed.seen_prompt, "the prompt");
    EXPECT_EQ(mixed.seen_opts.max_tokens, std::optional<std::uint32_t>(512));
    EXPECT_EQ(mixed.seen_opts.temperature, std::optional<float>(0.7f));
    EXPECT_EQ(mixed.seen_opts.timeout_sec, std::optional<std::uint32_t>(60));
    EXPECT_FALSE(mixed.seen_opts.cwd || mixed.seen_opts.model || mixed.seen_opts.extra_texts);

    // A stream without any event, not even Done, is a success with empty text, an empty report and
    // zero counts.
    ScriptedVendor empty(std::vector<DispatchEvent>{});
    r = drive(empty);
    EXPECT_EQ(r.text, "");
    ASSERT_TRUE(r.outcome && r.outcome->success());
    EXPECT_EQ(*r.outcome->success(), (DispatchOutcome::Success{}));

    // Done's counts never reach the outcome.
    ScriptedVendor counted({E::TextDelta{"I fixed it. Works now"}, E::Done{"id", 5, 6, {}}});
    r = drive(counted);
    ASSERT_TRUE(r.outcome && r.outcome->success());
    EXPECT_EQ(r.outcome->success()->tokens_in, 0u);
    EXPECT_EQ(r.outcome->success()->tokens_out, 0u);
    // The report is made from the streamed text: the full stop separates the two sentences and is
    // not kept.
    EXPECT_EQ(r.outcome->success()->report.sentences, (std::vector<std::string>{"I fixed it", "Works now"}));
}

TEST(DriveDispatch, BlockedAndUnstartedDispatches) {
    ScriptedVendor vendor({DispatchEvent::TextDelta{"x"}});
    auto r = drive(vendor, true);
    EXPECT_EQ(r.text, "Error: Hook blocked dispatch pre-flight checks");
    // The hooks are asked before the vendor, so a block means the vendor is not called at all.
    EXPECT_EQ(vendor.calls, 0);
    // The blocking hook gets no post_dispatch, so there is no outcome to check here.
    EXPECT_EQ(r.log, std::vector<std::string>{"pre"});

    ScriptedVendor failing(vendors::VendorError::unavailable("x"));
    r = drive(failing);
    EXPECT_EQ(r.text, "Error starting dispatch: vendor unavailable: x");
    // A failed start still leads to post_dispatch, which lets a hook such as the audit one close
    // what it opened in pre_dispatch.
    EXPECT_EQ(r.log, (std::vector<std::string>{"pre", "post"}));
    ASSERT_TRUE(r.outcome && r.outcome->failed());
    // Hooks get the bare error; the words "Error starting dispatch" are only in the returned text.
    EXPECT_EQ(r.outcome->failed()->reason, "vendor unavailable: x");
}

TEST(DriveDispatch, BuiltinChainRecordsAndMetersADirectDispatch) {
    // Declared first and so destroyed last, after the objects that use its path.
    velkor::testing::TempDir tmp;
    velkor::testing::ScopedEnv home("HOME", tmp.path().string());  // no classifier script there
    auto store = audit::AuditManager::open(tmp / "audit.db");
    ASSERT_TRUE(store.has_value());
    auto chain = builtin_chain(*store);
    EXPECT_EQ(chain.size(), 7u);

    // The capture has to be in place before the dispatch runs, because the classifier's warning is
    // logged during pre-dispatch.
    util::LogCapture logs;
    vendors::SandboxVendor sandbox;
    // The prompt holds none of the keywords, so the density is 0.05, but "fake" is not a vendor id
    // the routing hook gives advice on.
    auto context = bridge_context("fake", "what time is it");
    const auto id = context.dispatch_id;
    auto text = run_sync(drive_dispatch(chain, sandbox, context));
    EXPECT_EQ(text, "[sandbox echo, no vendor key used] what time is it");

    auto rows = store->get_dispatches(10);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].status, "Success");
    EXPECT_EQ((*rows)[0].principal.id, "ffi-user");
    auto events = store->get_events(audit::parse_dispatch_id(id).value());
    ASSERT_TRUE(events.has_value());
    // The sandbox's stream has one event between Started and Done, and the rows come back in the
    // order they were numbered.
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ((*events)[0].event_type, "Started");
    EXPECT_EQ((*events)[2].event_type, "Done");
    // The missing script is reported once and does not stop the dispatch, which is stored as a
    // success above.
    EXPECT_EQ(logs.find(util::LogLevel::Warn, "Quarro classifier subprocess failed: Quarro server script not found").size(), 1u);
    EXPECT_EQ(logs.find(util::LogLevel::Info, "\"trace_id\":\"" + id + "\"").size(), 1u);
}

TEST(DriveDispatch, BuiltinChainRunsItsHooksInTheirFixedOrder) {
    velkor::testing::TempDir tmp;
    velkor::testing::ScopedEnv home("HOME", tmp.path().string());  // no classifier script: keywords
    auto store = audit::AuditManager::open(tmp / "audit.db");
    ASSERT_TRUE(store.has_value());
    auto chain = builtin_chain(*store);
    util::LogCapture logs;

    // The classifier runs before cost routing, which reads its estimate.
    auto first = bridge_context("claude-cli", "what time is it");
    // Both contexts name the same folder, and the first dispatch has not reached post_dispatch
    // when the second one starts, so the two overlap.
    first.opts.cwd = (tmp / "work").string();
    ASSERT_TRUE(run_sync(chain.run_pre_dispatch(first)).has_value());
    EXPECT_EQ(first.metadata.at("quarro_creation_density_source"), "heuristic_fallback");
    // The density of 0.05 is below 0.1 and this vendor id is one the routing hook checks for. Run
    // before the classifier, that hook would have found no density and left no advice.
    EXPECT_EQ(first.metadata.count("cost_routing_recommendation"), 1u);

    // The overlap guard comes first: a blocked dispatch is neither classified nor recorded.
    auto second = bridge_context("claude-cli", "what time is it");
    second.opts.cwd = (tmp / "work").string();
    EXPECT_FALSE(run_sync(chain.run_pre_dispatch(second)).has_value());
    // The classifier writes two entries whether its script works or not, so empty metadata proves
    // it was not reached. The single row checked below belongs to the first dispatch.
    EXPECT_TRUE(second.metadata.empty());
    auto rows = store->get_dispatches(10);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);

    // Post-dispatch signals in hook order: language warnings, the cost advice, the meter.
    const std::string rec = "Creation density is low (< 0.1). Suggested cheap alternative: 'dexlan'";
    // The first context is used again because it carries the advice stored in pre-dispatch. "It is
    // done" causes no signal and "A hack" causes the warning. Comparing the whole list also shows
    // that the remaining hooks, the audit one among them, return nothing here.
    auto signals = run_sync(chain.run_post_dispatch(
        first, DispatchOutcome{DispatchOutcome::Success{DispatchReport::from_text("It is done. A hack"), 0, 0}}));
    EXPECT_EQ(signals, (Signals{HookSignal::warning("Garrow Warning: workaround pattern detected: 'hack'"),
                                HookSignal::info("Completed: " + rec),
                                HookSignal::info("metered dispatch " + first.dispatch_id + ": 0+0 tokens (ok)")}));
}

}  // namespace
}  // namespace velkor::hooks
