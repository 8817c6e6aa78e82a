#include "hooks/guard_hooks.hpp"

#include "../../../tests/support/run_sync.hpp"
#include "../../../tests/support/stand_ins.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

namespace velkor::hooks {
namespace {

using testing::run_sync;
using testing::ScopedEnv;
using testing::TempDir;

// Every context gets a fresh dispatch id, so two contexts for the same directory still count as
// different dispatches. extra_texts is left untouched when no extras are given, rather than set to
// an empty list.
DispatchContext context_in(std::optional<std::string> cwd, std::vector<std::string> extra = {}) {
    DispatchContext ctx;
    ctx.principal = {"ffi-user", "tester"};
    ctx.prompt = "p";
    ctx.vendor_id = "claude-cli";
    ctx.opts.cwd = std::move(cwd);
    if (!extra.empty()) ctx.opts.extra_texts = std::move(extra);
    ctx.dispatch_id = util::new_uuid_v4();
    return ctx;
}

// The text goes through DispatchReport::from_text, so hooks see split sentences and collected
// quoted runs, not the raw string; both token counts are zero.
DispatchOutcome success(std::string_view text) {
    return DispatchOutcome{DispatchOutcome::Success{DispatchReport::from_text(text), 0, 0}};
}

TEST(NightfenHook, OverlappingDirectoriesAreRefusedUntilReleased) {
    NightfenHook hook;
    auto first = context_in("/a");
    ASSERT_TRUE(run_sync(hook.pre_dispatch(first)).has_value());

    // With /a held, the list tries the same path, a child, an ancestor, and spellings that differ
    // only by a trailing slash, a doubled slash or a "." component. Paths are therefore compared
    // in normalised form, while the message quotes the directory exactly as the caller wrote it.
    for (const char* dir : {"/a", "/a/b", "/", "/a/", "//a", "/a/./b"}) {
        auto ctx = context_in(dir);
        auto r = run_sync(hook.pre_dispatch(ctx));
        ASSERT_FALSE(r.has_value()) << dir;
        EXPECT_EQ(r.error().hook, "nightfen");
        EXPECT_EQ(r.error().bypass_flag, std::optional<std::string_view>("--no-nightfen-check"));
        EXPECT_EQ(r.error().message, std::string("Parallel dispatch blocked: overlapping working directory \"") + dir + "\"");
    }
    // Only the first dispatch is registered; none of the six refused ones left an entry behind.
    EXPECT_EQ(NightfenHook::registered_count(), 1u);

    // "/ab" begins with the characters "/a" but is not inside it, so a plain string-prefix
    // comparison would wrongly refuse this one.
    auto sibling = context_in("/ab");
    EXPECT_TRUE(run_sync(hook.pre_dispatch(sibling)).has_value());
    // The bypass flag lets a dispatch in; it registers nothing and, at its end, does not release
    // the directory of the dispatch still running there.
    auto bypass = context_in("/a/b", {"--other", "--no-nightfen-check"});
    EXPECT_TRUE(run_sync(hook.pre_dispatch(bypass)).has_value());
    run_sync(hook.post_dispatch(bypass, success("")));
    auto again = context_in("/a");
    EXPECT_FALSE(run_sync(hook.pre_dispatch(again)).has_value());

    // After the first dispatch ends (whatever its outcome), the directory is accepted again.
    EXPECT_TRUE(run_sync(hook.post_dispatch(first, DispatchOutcome{DispatchOutcome::Failed{"x"}})).empty());
    auto later = context_in("/a/");
    EXPECT_TRUE(run_sync(hook.pre_dispatch(later)).has_value());
    run_sync(hook.post_dispatch(later, success("")));
    run_sync(hook.post_dispatch(sibling, success("")));
    // Both remaining holders have ended. The count is not tied to this hook object, so a leftover
    // entry would also upset the count checks in the next test.
    EXPECT_EQ(NightfenHook::registered_count(), 0u);

    // Without a working directory the hook does nothing at all.
    auto none = context_in(std::nullopt);
    EXPECT_TRUE(run_sync(hook.pre_dispatch(none)).has_value());
    EXPECT_EQ(NightfenHook::registered_count(), 0u);
}

TEST(NightfenHook, BlockLaterInTheChainReleasesTheDirectory) {
    // Refuses each dispatch in pre_dispatch; the other two callbacks just return no signals.
    struct Blocker : SdkHook {
        asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext&) const override {
            co_return std::unexpected(HookViolation{"store down", "audit-write", std::nullopt});
        }
        asio::awaitable<Signals> on_event(const DispatchContext&, const vendors::DispatchEvent&) const override {
            co_return Signals{};
        }
        asio::awaitable<Signals> post_dispatch(const DispatchContext&, const DispatchOutcome&) const override {
            co_return Signals{};
        }
    };
    HookChain chain;
    // The order matters: the directory guard must come first, so that it has already registered
    // when the next hook refuses. No post_dispatch follows a refused dispatch, so the release has
    // to come from the chain telling earlier hooks that the dispatch was aborted.
    chain.push(std::make_unique<NightfenHook>());
    chain.push(std::make_unique<Blocker>());
    auto ctx = context_in("/blocked/later");
    EXPECT_FALSE(run_sync(chain.run_pre_dispatch(ctx)).has_value());
    EXPECT_EQ(NightfenHook::registered_count(), 0u);
}

// Collects signal texts in order and checks each kind on the way. The kind check is non-fatal, so
// a wrong kind still leaves the full list for the caller to compare.
std::vector<std::string> texts(const Signals& signals, HookSignal::Kind kind) {
    std::vector<std::string> out;
    for (const auto& s : signals) {
        EXPECT_EQ(s.kind, kind);
        out.push_back(s.text);
    }
    return out;
}

TEST(GarrowLanguageHook, WarnsAboutUnnegatedWorkaroundLanguage) {
    GarrowLanguageHook hook;
    auto ctx = context_in(std::nullopt);
    struct Case {
        std::string text;
        std::vector<std::string> quoted;
    };
    // Matching ignores case, but each warning quotes the words as written, in text order. In the
    // 42-back case the window opens at the "ever" of "never", so the negation is no longer seen
    // whole and the warning is given.
    const std::vector<Case> cases = {
        {"The parser is fixed for now.", {"for now"}},
        {"The parser is not fixed for now.", {}},
        {"Let me just add a HACK here, a quick fix", {"Let me just", "HACK", "quick fix"}},
        // The negation only reaches 41 characters back, and only within the sentence.
        {"It was never meant to be this way, so here is a workaround", {}},  // 41 back
        {"It was never meant to be this way!, so here is a workaround", {"workaround"}},  // 42
        {"This is not it. A hack", {"hack"}},
        {"Nothing unusual here", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        for (const auto& q : c.quoted) expected.push_back("Garrow Warning: workaround pattern detected: '" + q + "'");
        EXPECT_EQ(texts(run_sync(hook.post_dispatch(ctx, success(c.text))), HookSignal::Kind::Warning), expected)
            << c.text;
    }
    // A failed outcome carries a reason but no report, so workaround wording in the reason is not
    // scanned.
    EXPECT_TRUE(run_sync(hook.post_dispatch(ctx, DispatchOutcome{DispatchOutcome::Failed{"a hack for now"}})).empty());
}

class TessaryGateTest : public ::testing::Test {
protected:
    TempDir tmp;

    // Runs in the "repo" subdirectory, which must exist already because of -C. A failed ASSERT
    // here returns from this helper only; the calling test carries on.
    void git(const std::string& args) {
        ASSERT_EQ(std::system(("git -C '" + tmp.path().string() + "/repo' " + args + " >/dev/null 2>&1").c_str()), 0);
    }
    // Uses a new hook and context per call and goes straight to post_dispatch, so the verdict
    // depends only on the directory, the text and the git found on PATH.
    Signals check(const std::optional<std::string>& cwd, std::string_view text) {
        TessaryGateHook hook;
        auto ctx = context_in(cwd);
        return run_sync(hook.post_dispatch(ctx, success(text)));
    }
};

TEST_F(TessaryGateTest, ChecksClaimsAgainstTheWorkTree) {
    std::filesystem::create_directories(tmp / "repo");
    git("init -q");
    const std::string repo = (tmp / "repo").string();

    auto clean = check(repo, "I implemented the parser.");
    EXPECT_EQ(texts(clean, HookSignal::Kind::Violation),
              std::vector<std::string>{
                  "Tessary Gate: model claimed to modify code, but git status shows no modified files."});
    // The file is neither added nor committed: an untracked file is enough to back the claim.
    tmp.write("repo/new.txt", "x");
    EXPECT_TRUE(check(repo, "I implemented the parser.").empty());

    // Not a work tree: git exits non-zero.
    std::filesystem::create_directories(tmp / "plain");
    // Failure to check gives a warning, not a violation, because nothing was shown about the
    // claim. The directory sits beside "repo", not in it, so git's upward search does not find
    // that repository.
    EXPECT_EQ(texts(check((tmp / "plain").string(), "Fixed it."), HookSignal::Kind::Warning),
              std::vector<std::string>{"Tessary Gate: could not verify git status: Git status command failed"});
}

TEST_F(TessaryGateTest, RunsGitOnlyForAnUnnegatedClaimWithAWorkingDirectory) {
    // A stand-in git that leaves a mark when it runs.
    tmp.script("bin/git", "touch '" + (tmp / "ran").string() + "'\nexit 0\n");
    ScopedEnv path("PATH", testing::path_with(tmp / "bin"));
    const std::string dir = tmp.path().string();

    EXPECT_TRUE(check(dir, "This is not implemented yet.").empty());
    EXPECT_TRUE(check(std::nullopt, "I implemented it.").empty());
    EXPECT_TRUE(check(dir, "No claims in here at all.").empty());
    // One check covers the three calls above: a negated claim, a claim without a directory, and
    // text without a claim each returned before starting git.
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));

    // Sentences are joined with spaces before the claim is looked for.
    auto signals = check(dir, "Not easy. It took a very long day, but I finally updated the file");
    // In the joined text "updated" starts at character 48 and "Not" at 0, beyond the 41 characters
    // a negation reaches, so the claim stands and git is run.
    EXPECT_TRUE(std::filesystem::exists(tmp / "ran"));
    EXPECT_EQ(signals.size(), 1u);  // the stand-in prints nothing: a clean tree

    // A working directory holding a NUL byte is never entered cut short.
    std::filesystem::remove(tmp / "ran");
    // The explicit length 11 (the NUL plus ten characters) is needed: built from a plain C string,
    // the suffix would end at the NUL and be empty. Cut short, the path would name the existing
    // temporary directory, and git would run there.
    auto refused = check(dir + std::string("\0/elsewhere", 11), "I implemented it.");
    EXPECT_EQ(texts(refused, HookSignal::Kind::Warning),
              std::vector<std::string>{"Tessary Gate: could not verify git status: working directory contains a NUL byte"});
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
}

TEST_F(TessaryGateTest, GitThatCannotStartIsAWarning) {
    std::filesystem::create_directories(tmp / "empty");
    // PATH holds a single empty directory, so the lookup fails before any git process exists,
    // unlike a git that runs and exits non-zero.
    ScopedEnv path("PATH", (tmp / "empty").string());
    auto signals = check(tmp.path().string(), "I added tests.");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].kind, HookSignal::Kind::Warning);
    // rfind with position 0 is a prefix test, leaving whatever follows the system error text
    // unpinned.
    EXPECT_EQ(signals[0].text.rfind("Tessary Gate: could not verify git status: No such file or directory", 0), 0u)
        << signals[0].text;
}

}  // namespace
}  // namespace velkor::hooks
