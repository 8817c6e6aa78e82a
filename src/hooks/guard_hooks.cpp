/*
 * Keeps dispatches out of each other's working directories and examines what the model said after
 * a success. NightfenHook enters the directory in a mutex-guarded register shared by the process,
 * then removes it in post_dispatch, or in pre_dispatch_aborted if a later hook blocks. The other
 * two hooks hold no state: they search the report's sentences with find_words, drop negated
 * matches and return signals. TessaryGateHook also runs git to test a claim against the working
 * tree.
 */
#include "hooks/guard_hooks.hpp"

#include "hooks/patterns.hpp"
#include "util/path_components.hpp"
#include "util/process.hpp"
#include "util/quote.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace velkor::hooks {

namespace {

// Working directories are compared as their path components (util/path_components).
using Components = std::vector<std::string>;
using util::path_components;

// Compares whole components, so a/b is a prefix of a/b/c but not of a/bc. The size test must come
// first, because std::equal reads as many elements from path as prefix has.
bool starts_with(const Components& path, const Components& prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Working directories of running dispatches, each with the dispatch that registered it.
struct Register {
    std::mutex mutex;
    std::map<Components, vendors::DispatchId> entries;

    // The register is never deleted, so it stays usable while other static objects are destroyed
    // at exit. Initialization of the local static is thread-safe.
    static Register& instance() {
        static Register* r = new Register();
        return *r;
    }

    // Removes the entry for `cwd` only when `owner` registered it.
    void release(const std::string& cwd, const vendors::DispatchId& owner) {
        std::lock_guard lock(mutex);
        auto it = entries.find(path_components(cwd));
        // The owner check matters for a dispatch that used the bypass flag: it has a directory but
        // no entry, and its post_dispatch still gets here. Without the check it would remove the
        // entry of another dispatch in the same directory.
        if (it != entries.end() && it->second == owner) entries.erase(it);
    }
};

// The flag must be a complete element of extra_texts; a longer text that merely contains it
// doesn't count.
bool has_bypass(const vendors::DispatchOpts& opts) {
    if (!opts.extra_texts) return false;
    return std::find(opts.extra_texts->begin(), opts.extra_texts->end(), NightfenHook::kBypassFlag) !=
           opts.extra_texts->end();
}

}  // namespace

// --- NightfenHook -------------------------------------------------------------------------------

asio::awaitable<PreDispatchResult> NightfenHook::pre_dispatch(DispatchContext& context) const {
    const auto& cwd = context.opts.cwd;
    if (!cwd) co_return PreDispatchResult{};
    // Returns before registering, so a bypassing dispatch is also invisible to the overlap checks
    // of later ones.
    if (has_bypass(context.opts)) co_return PreDispatchResult{};
    auto path = path_components(*cwd);
    auto& reg = Register::instance();
    // Held across both the scan and the insertion. If it were released in between, two dispatches
    // for the same directory could both find it free.
    std::lock_guard lock(reg.mutex);
    for (const auto& [registered, owner] : reg.entries) {
        // Both directions are needed: with a/b registered, the second test catches a new a/b/c and
        // the first a new a. Equal paths satisfy either.
        if (starts_with(registered, path) || starts_with(path, registered)) {
            co_return std::unexpected(HookViolation{
                "Parallel dispatch blocked: overlapping working directory " + util::quoted(std::string_view(*cwd)),
                kName, kBypassFlag});
        }
    }
    // An equal key can't exist at this point, since the loop would have returned, so emplace does
    // insert.
    reg.entries.emplace(std::move(path), context.dispatch_id);
    co_return PreDispatchResult{};
}

asio::awaitable<Signals> NightfenHook::post_dispatch(const DispatchContext& context,
                                                     const DispatchOutcome&) const {
    // The key is computed again from opts.cwd, which must therefore still name the directory
    // registered in pre_dispatch.
    if (context.opts.cwd) Register::instance().release(*context.opts.cwd, context.dispatch_id);
    co_return Signals{};
}

asio::awaitable<void> NightfenHook::pre_dispatch_aborted(const DispatchContext& context) const {
    // A later hook blocked the dispatch: no post-dispatch will come to release the entry.
    if (context.opts.cwd) Register::instance().release(*context.opts.cwd, context.dispatch_id);
    co_return;
}

std::size_t NightfenHook::registered_count() {
    auto& reg = Register::instance();
    std::lock_guard lock(reg.mutex);
    return reg.entries.size();
}

// --- GarrowLanguageHook -------------------------------------------------------------------------

asio::awaitable<Signals> GarrowLanguageHook::post_dispatch(const DispatchContext&,
                                                           const DispatchOutcome& outcome) const {
    Signals signals;
    const auto* success = outcome.success();
    if (success == nullptr) co_return signals;
    for (const auto& sentence : success->report.sentences) {
        for (const auto& m : find_words(WordPattern::Workaround, sentence)) {
            // Looks back a limited distance within this sentence, so "this is not a hack" gives no
            // warning.
            if (is_negated(sentence, m.start)) continue;
            // The pattern ignores case, so the text is cut from the sentence to show the model's
            // own spelling. Each remaining match adds its own warning.
            signals.push_back(HookSignal::warning("Garrow Warning: workaround pattern detected: '" +
                                                  sentence.substr(m.start, m.end - m.start) + "'"));
        }
    }
    co_return signals;
}

// --- TessaryGateHook ----------------------------------------------------------------------------

asio::awaitable<Signals> TessaryGateHook::post_dispatch(const DispatchContext& context,
                                                        const DispatchOutcome& outcome) const {
    Signals signals;
    const auto* success = outcome.success();
    if (success == nullptr || !context.opts.cwd) co_return signals;

    std::string joined;
    for (std::size_t i = 0; i < success->report.sentences.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += success->report.sentences[i];
    }
    bool claim = false;
    for (const auto& m : find_words(WordPattern::ChangeClaim, joined)) {
        // One claim that isn't negated is enough, and git is started only if there is one.
        if (!is_negated(joined, m.start)) {
            claim = true;
            break;
        }
    }
    if (!claim) co_return signals;

    // Run synchronously, as the hook's contract says: git status is quick and local.
    util::ProcessOptions options;
    // In porcelain form git prints a line for each changed or untracked file and nothing for an
    // unchanged tree, so emptiness can be tested without parsing.
    options.argv = {"git", "status", "--porcelain"};
    options.cwd = *context.opts.cwd;
    options.in = util::Stdio::Null;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    auto output = util::run_output(options);
    // Covers a command that gave no result, while the next test covers git exiting with an error,
    // as it does outside a repository. Both yield a warning rather than a violation, because the
    // claim was neither confirmed nor refuted.
    if (!output) {
        signals.push_back(HookSignal::warning("Tessary Gate: could not verify git status: " + output.error().message()));
        co_return signals;
    }
    if (!output->status.success()) {
        signals.push_back(HookSignal::warning("Tessary Gate: could not verify git status: Git status command failed"));
        co_return signals;
    }
    // File names may hold bytes that aren't UTF-8, so the output is converted before the Unicode
    // trim.
    if (util::trim_unicode(util::utf8_lossy(output->out)).empty()) {
        signals.push_back(HookSignal::violation(
            "Tessary Gate: model claimed to modify code, but git status shows no modified files."));
    }
    co_return signals;
}

}  // namespace velkor::hooks
