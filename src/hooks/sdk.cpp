/*
 * Splits a vendor's answer into sentences and quoted runs, takes a list of hooks through the
 * phases of a dispatch, and reads hook records back from JSON. Before the dispatch the chain stops
 * at the first violation and unwinds the hooks that had passed; in the event and post phases every
 * hook runs and the signals are joined. The base hook supplies passing, silent defaults for these
 * calls. The JSON readers build on one another, an outcome containing a report, and give an empty
 * result when a required field is missing or has the wrong type.
 */
#include "hooks/sdk.hpp"

#include "util/text.hpp"
#include "vendors/json_members.hpp"

#include <re2/re2.h>

#include <mutex>
#include <set>

namespace velkor::hooks {

namespace {

// The pattern is compiled once, on first use; initialising a local static is thread-safe, and so
// is matching with a const RE2. The two quotes need not be of the same kind: a run opened by a
// double quote may be closed by a single one.
const RE2& quoted_run() {
    static const RE2 re(R"(["']([^"']{3,})["'])");
    return re;
}

}  // namespace

DispatchReport DispatchReport::from_text(std::string_view text) {
    DispatchReport report;
    const RE2& re = quoted_run();

    // Collect the quoted runs and replace each whole match by one space in one left-to-right
    // pass over non-overlapping matches.
    std::string replaced;
    replaced.reserve(text.size());
    // Everything before `pos` has already been copied or replaced. For: He said "stop. now". Done,
    // the run is "stop. now" and the sentences are "He said" and "Done", because the stop inside
    // the quotes is gone before the split.
    std::size_t pos = 0;
    re2::StringPiece groups[2];
    const re2::StringPiece input(text.data(), text.size());
    while (pos <= text.size() &&
           re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
        // The search is given the whole input with a start offset, so the groups point into `text`
        // and this subtraction yields an offset from its beginning.
        auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        report.quoted.emplace_back(groups[1].data(), groups[1].size());
        replaced.append(text.substr(pos, start - pos));
        replaced.push_back(' ');
        pos = start + groups[0].size();  // matches are at least 5 bytes long, never empty
    }
    // substr throws when its start lies past the end. `pos` reaches the size when the text ends in
    // a quoted run, and the tail is then empty.
    replaced.append(text.substr(std::min(pos, text.size())));

    std::size_t begin = 0;
    // The loop goes one step past the last character so that a tail without a closing stop becomes
    // a piece too.
    for (std::size_t i = 0; i <= replaced.size(); ++i) {
        // Any full stop splits, even inside a number: "Version 1.25 works" gives "Version 1" and
        // "25 works".
        if (i == replaced.size() || replaced[i] == '.' || replaced[i] == '\n') {
            auto piece = util::trim_unicode(std::string_view(replaced).substr(begin, i - begin));
            // The length is taken in bytes after trimming, so "Yes" is dropped and "Done" is kept.
            // The piece is copied into a string because it points into the local `replaced`.
            if (piece.size() > 3) report.sentences.emplace_back(piece);
            begin = i + 1;
        }
    }
    return report;
}

asio::awaitable<PreDispatchResult> SdkHook::pre_dispatch(DispatchContext&) const { co_return PreDispatchResult{}; }

asio::awaitable<Signals> SdkHook::on_event(const DispatchContext&, const vendors::DispatchEvent&) const {
    co_return Signals{};
}

asio::awaitable<Signals> SdkHook::post_dispatch(const DispatchContext&, const DispatchOutcome&) const {
    co_return Signals{};
}

asio::awaitable<void> SdkHook::pre_dispatch_aborted(const DispatchContext&) const { co_return; }

asio::awaitable<PreDispatchResult> HookChain::run_pre_dispatch(DispatchContext& context) const {
    for (std::size_t i = 0; i < hooks_.size(); ++i) {
        auto result = co_await hooks_[i]->pre_dispatch(context);
        if (!result) {
            // Testing before decrementing lets the unsigned index run from i-1 down to 0: a block
            // by hook 2 aborts hooks 1 and 0, a block by hook 0 aborts none. The blocking hook is
            // not told, so it must leave nothing behind itself.
            for (std::size_t j = i; j-- > 0;) co_await hooks_[j]->pre_dispatch_aborted(context);
            co_return result;
        }
    }
    co_return PreDispatchResult{};
}

asio::awaitable<Signals> HookChain::run_on_event(const DispatchContext& context,
                                                 const vendors::DispatchEvent& event) const {
    Signals all;
    for (const auto& hook : hooks_) {
        // Hooks are awaited one after another, so a slow hook delays the later ones but cannot
        // change the order of the signals.
        auto signals = co_await hook->on_event(context, event);
        all.insert(all.end(), std::make_move_iterator(signals.begin()), std::make_move_iterator(signals.end()));
    }
    co_return all;
}

asio::awaitable<Signals> HookChain::run_post_dispatch(const DispatchContext& context,
                                                      const DispatchOutcome& outcome) const {
    Signals all;
    // There is no early exit here: a signal of kind Violation is passed on like the others and
    // stops nothing.
    for (const auto& hook : hooks_) {
        auto signals = co_await hook->post_dispatch(context, outcome);
        all.insert(all.end(), std::make_move_iterator(signals.begin()), std::make_move_iterator(signals.end()));
    }
    co_return all;
}

// --- JSON readers ------------------------------------------------------------------------------

namespace {

using vendors::member;
using vendors::text_member;

// All or nothing: one element that is not a string refuses the whole list, while an empty array
// gives an empty list.
std::optional<std::vector<std::string>> string_list(const util::Json& v, std::string_view key) {
    const util::Json* list = member(v, key);
    if (list == nullptr || !list->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *list) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::uint32_t> u32_member(const util::Json& v, std::string_view key) {
    auto n = vendors::unsigned_member(v, key);
    // Too large a value is refused, since the cast would wrap it: 4294967296 would become 0.
    if (!n || *n > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// Names read from JSON are kept for the life of the program, as the record's fields require.
std::string_view intern(const std::string& s) {
    static std::mutex mutex;
    // The set is never deleted, so the views stay valid during shutdown as well. Nodes of a
    // std::set do not move on insertion, and a repeated name yields a view of the copy already
    // held, so memory grows only with distinct names.
    static std::set<std::string>* names = new std::set<std::string>();
    std::lock_guard lock(mutex);
    return *names->insert(s).first;
}

}  // namespace

std::optional<HookViolation> hook_violation_from_json(const util::Json& v) {
    auto message = text_member(v, "message");
    auto hook = text_member(v, "hook");
    if (!message || !hook) return std::nullopt;
    HookViolation out{*message, intern(*hook), std::nullopt};
    // A missing flag and a null one both leave the field empty; any other value that is not a
    // string refuses the record.
    if (const util::Json* flag = member(v, "bypass_flag"); flag != nullptr && !flag->is_null()) {
        if (!flag->is_string()) return std::nullopt;
        out.bypass_flag = intern(flag->get<std::string>());
    }
    return out;
}

std::optional<HookSignal> hook_signal_from_json(const util::Json& v) {
    // Externally tagged: {"Info": text}, {"Warning": text} or {"Violation": text}.
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    // The size check makes the first entry the only one, so its key is the tag.
    const std::string& key = v.begin().key();
    const util::Json& value = v.begin().value();
    if (!value.is_string()) return std::nullopt;
    if (key == "Info") return HookSignal::info(value.get<std::string>());
    if (key == "Warning") return HookSignal::warning(value.get<std::string>());
    if (key == "Violation") return HookSignal::violation(value.get<std::string>());
    return std::nullopt;
}

std::optional<DispatchReport> dispatch_report_from_json(const util::Json& v) {
    auto sentences = string_list(v, "sentences");
    auto quoted = string_list(v, "quoted");
    if (!sentences || !quoted) return std::nullopt;
    return DispatchReport{std::move(*sentences), std::move(*quoted)};
}

std::optional<DispatchOutcome> dispatch_outcome_from_json(const util::Json& v) {
    // {"Success": {"report": ..., "tokens_in": n, "tokens_out": n}} or {"Failed": text}.
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    const std::string& key = v.begin().key();
    const util::Json& value = v.begin().value();
    if (key == "Failed") {
        if (!value.is_string()) return std::nullopt;
        return DispatchOutcome{DispatchOutcome::Failed{value.get<std::string>()}};
    }
    if (key != "Success" || !value.is_object()) return std::nullopt;
    const util::Json* report_value = member(value, "report");
    if (report_value == nullptr) return std::nullopt;
    auto report = dispatch_report_from_json(*report_value);
    auto in = u32_member(value, "tokens_in");
    auto out = u32_member(value, "tokens_out");
    // All three fields are required: a success without token counts is refused, not read as 0.
    if (!report || !in || !out) return std::nullopt;
    return DispatchOutcome{DispatchOutcome::Success{std::move(*report), *in, *out}};
}

}  // namespace velkor::hooks
