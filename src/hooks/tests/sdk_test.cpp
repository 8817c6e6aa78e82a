#include "hooks/patterns.hpp"
#include "hooks/sdk.hpp"

#include "../../../tests/support/run_sync.hpp"

#include <gtest/gtest.h>

namespace velkor::hooks {
namespace {

using testing::run_sync;
using Strings = std::vector<std::string>;

TEST(DispatchReport, FromTextCases) {
    struct Case {
        std::string text;
        Strings sentences;
        Strings quoted;
    };
    const std::vector<Case> cases = {
        {"", {}, {}},
        // Two characters between quotes are neither collected nor removed; their dots still split.
        {"see 'a.' here", {"see 'a", "' here"}, {}},
        // Mixed quote kinds; dots inside a collected run do not split.
        {"Run \"x.y.z' now. Done", {"Run   now", "Done"}, {"x.y.z"}},
        // Pieces of 3 bytes are dropped, 4 kept; line feeds split too.
        {"abc. abcd\n  wxyz  \nab", {"abcd", "wxyz"}, {}},
        // No separator: the whole trimmed text.
        {"  hello 'quoted run' world  ", {"hello   world"}, {"quoted run"}},
        // A quoted run may span a line feed.
        {"a 'one\ntwo' b and more", {"a   b and more"}, {"one\ntwo"}},
        {"'aaa' 'bbb'", {}, {"aaa", "bbb"}},
        // Characters, not bytes, are counted in a quoted run.
        {"x 'éé' y", {"x 'éé' y"}, {}},
        {"x 'ééé' z", {"x   z"}, {"ééé"}},
        // The closing quote of one short run may open the next.
        {"x 'ab' y and 'c", {"x 'ab c"}, {" y and "}},
    };
    for (const auto& c : cases) {
        auto r = DispatchReport::from_text(c.text);
        EXPECT_EQ(r.sentences, c.sentences) << c.text;
        EXPECT_EQ(r.quoted, c.quoted) << c.text;
    }
}

// A hook that records what was called on it and may block.
struct Recorder : SdkHook {
    Recorder(std::string name, std::vector<std::string>* log, bool block = false)
        : name(std::move(name)), log(log), block(block) {}
    std::string name;
    std::vector<std::string>* log;
    bool block;

    asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext& ctx) const override {
        log->push_back(name + ".pre");
        ctx.metadata[name] = true;
        if (block) co_return std::unexpected(HookViolation{"no", "recorder", std::nullopt});
        co_return PreDispatchResult{};
    }
    asio::awaitable<Signals> on_event(const DispatchContext&, const vendors::DispatchEvent&) const override {
        log->push_back(name + ".event");
        co_return Signals{HookSignal::info(name + "1"), HookSignal::warning(name + "2")};
    }
    asio::awaitable<Signals> post_dispatch(const DispatchContext&, const DispatchOutcome&) const override {
        log->push_back(name + ".post");
        co_return Signals{HookSignal::violation(name)};
    }
    asio::awaitable<void> pre_dispatch_aborted(const DispatchContext&) const override {
        log->push_back(name + ".aborted");
        co_return;
    }
};

TEST(HookChain, StopsAtFirstViolationAndConcatenatesSignals) {
    std::vector<std::string> log;
    HookChain chain;
    chain.push(std::make_unique<Recorder>("a", &log));
    chain.push(std::make_unique<Recorder>("b", &log, true));
    chain.push(std::make_unique<Recorder>("c", &log));
    DispatchContext ctx;
    auto r = run_sync(chain.run_pre_dispatch(ctx));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().hook, "recorder");
    // The third hook is never asked; the first is told that its dispatch will not run.
    EXPECT_EQ(log, (Strings{"a.pre", "b.pre", "a.aborted"}));
    EXPECT_EQ(ctx.metadata.count("a"), 1u);
    EXPECT_EQ(ctx.metadata.count("c"), 0u);

    log.clear();
    HookChain ok;
    ok.push(std::make_unique<Recorder>("a", &log));
    ok.push(std::make_unique<Recorder>("b", &log));
    EXPECT_TRUE(run_sync(ok.run_pre_dispatch(ctx)).has_value());
    auto signals = run_sync(ok.run_on_event(ctx, vendors::DispatchEvent{vendors::DispatchEvent::TextDelta{"x"}}));
    EXPECT_EQ(signals, (Signals{HookSignal::info("a1"), HookSignal::warning("a2"), HookSignal::info("b1"),
                                HookSignal::warning("b2")}));
    auto post = run_sync(ok.run_post_dispatch(ctx, DispatchOutcome{DispatchOutcome::Failed{"x"}}));
    EXPECT_EQ(post, (Signals{HookSignal::violation("a"), HookSignal::violation("b")}));
    EXPECT_EQ(log, (Strings{"a.pre", "b.pre", "a.event", "b.event", "a.post", "b.post"}));
}

TEST(WordPatterns, UnicodeBoundariesAndCase) {
    using P = WordPattern;
    struct Case {
        P pattern;
        std::string text;
        Strings found;
    };
    const std::vector<Case> cases = {
        {P::Workaround, "It is fixed for now. HACK! a Quick Fix", {"for now", "HACK", "Quick Fix"}},
        {P::Workaround, "hacked hackathon shack", {}},
        {P::ChangeClaim, "I Implemented and re-added it", {"Implemented", "added"}},
        // Letters of any script join a word (RE2's own \b would see a boundary here).
        {P::ChangeClaim, "éfixed fixedé ßadded", {}},
        {P::ChangeClaim, "«fixed» (updated)", {"fixed", "updated"}},
        {P::ChangeClaim, "fixed_ 2fixed", {}},
        {P::Negation, "it isn't, it wont, no longer; nothing", {"isn't", "wont", "no longer"}},
        // A rejected candidate does not hide a later one.
        {P::Negation, "knot not", {"not"}},
    };
    for (const auto& c : cases) {
        Strings found;
        for (auto m : find_words(c.pattern, c.text)) found.push_back(c.text.substr(m.start, m.end - m.start));
        EXPECT_EQ(found, c.found) << c.text;
    }
}

TEST(WordPatterns, NegationWindowIs41Characters) {
    // "not" followed by 38 more characters: 41 characters before the match, so it is inside.
    std::string inside = "not" + std::string(38, 'x') + "hack";
    std::string gap = "not " + std::string(37, 'x') + " hack";  // 'n' is the 43rd character back
    auto pos_inside = inside.find("hack");
    EXPECT_FALSE(is_negated(inside, pos_inside));  // "notxxx..." is one word, not a negation
    std::string spaced = "not" + std::string(37, ' ') + " hack";
    ASSERT_EQ(spaced.find("hack"), 41u);
    EXPECT_TRUE(is_negated(spaced, 41));
    std::string far = "not" + std::string(38, ' ') + " hack";
    EXPECT_FALSE(is_negated(far, 42));
    EXPECT_FALSE(is_negated(gap, gap.find("hack")));
    // The window starts mid-word: its start counts as the start of the text.
    std::string cut = "cannot" + std::string(38, ' ') + "hack";
    EXPECT_TRUE(is_negated(cut, cut.find("hack")));
    // Characters, not bytes: 41 two-byte characters.
    std::string wide = "not";
    for (int i = 0; i < 38; ++i) wide += "é";
    wide += "hack";
    EXPECT_FALSE(is_negated(wide, wide.find("hack")));  // "notéé..." is one word
    std::string wide_sp = "not ";
    for (int i = 0; i < 37; ++i) wide_sp += "\u00a0";
    wide_sp += "hack";
    EXPECT_TRUE(is_negated(wide_sp, wide_sp.find("hack")));
    EXPECT_FALSE(is_negated("", 0));
}

}  // namespace
}  // namespace velkor::hooks

namespace velkor::hooks {
namespace {

TEST(HookRecords, ReadFromJson) {
    auto v = hook_violation_from_json(util::Json::parse(R"({"message":"m","hook":"nightfen","bypass_flag":"--x"})"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->message, "m");
    EXPECT_EQ(v->hook, "nightfen");
    EXPECT_EQ(v->bypass_flag, std::optional<std::string_view>("--x"));
    EXPECT_FALSE(hook_violation_from_json(util::Json::parse(R"({"message":"m"})")).has_value());
    EXPECT_FALSE(hook_violation_from_json(util::Json::parse(R"({"message":"m","hook":"h","bypass_flag":1})")).has_value());

    EXPECT_EQ(hook_signal_from_json(util::Json::parse(R"({"Warning":"w"})")), HookSignal::warning("w"));
    EXPECT_FALSE(hook_signal_from_json(util::Json::parse(R"({"Loud":"w"})")).has_value());
    EXPECT_FALSE(hook_signal_from_json(util::Json::parse(R"({"Info":"a","Warning":"b"})")).has_value());

    auto success = dispatch_outcome_from_json(util::Json::parse(
        R"({"Success":{"report":{"sentences":["a b c d"],"quoted":[]},"tokens_in":1,"tokens_out":4294967295}})"));
    ASSERT_TRUE(success && success->success());
    EXPECT_EQ(success->success()->report.sentences, std::vector<std::string>{"a b c d"});
    EXPECT_EQ(success->success()->tokens_out, 4294967295u);
    EXPECT_FALSE(dispatch_outcome_from_json(util::Json::parse(
                     R"({"Success":{"report":{"sentences":[],"quoted":[]},"tokens_in":-1,"tokens_out":0}})"))
                     .has_value());
    auto failed = dispatch_outcome_from_json(util::Json::parse(R"({"Failed":"why"})"));
    ASSERT_TRUE(failed && failed->failed());
    EXPECT_EQ(failed->failed()->reason, "why");
}

}  // namespace
}  // namespace velkor::hooks
