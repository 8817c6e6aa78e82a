#pragma once
// The hook layer around one vendor dispatch: hooks see the dispatch before it starts (and may
// block it), every streamed event, and its outcome. A `HookChain` runs an ordered list of hooks
// phase by phase.

#include "util/json.hpp"
#include "vendors/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::hooks {

namespace asio = boost::asio;

// Everything the hooks know about one dispatch.
struct DispatchContext {
    vendors::Principal principal;
    std::string prompt;
    std::string vendor_id;
    vendors::DispatchOpts opts;
    // A nested record of the caller's that no hook reads.
    std::optional<util::Json> extension;
    vendors::DispatchId dispatch_id;
    // Notes that pre-dispatch hooks leave for later hooks, in key order.
    std::map<std::string, util::Json> metadata;
};

// Why a pre-dispatch hook blocks a dispatch.
struct HookViolation {
    std::string message;
    std::string_view hook;                       // fixed name of the blocking hook
    std::optional<std::string_view> bypass_flag; // the flag that skips this check, if any
    friend bool operator==(const HookViolation&, const HookViolation&) = default;
};

struct HookSignal {
    enum class Kind : std::uint8_t { Info = 0, Warning = 1, Violation = 2 };
    Kind kind = Kind::Info;
    std::string text;

    static HookSignal info(std::string t) { return {Kind::Info, std::move(t)}; }
    static HookSignal warning(std::string t) { return {Kind::Warning, std::move(t)}; }
    static HookSignal violation(std::string t) { return {Kind::Violation, std::move(t)}; }
    friend bool operator==(const HookSignal&, const HookSignal&) = default;
};

// What a finished dispatch said: its sentences and the runs it quoted.
struct DispatchReport {
    std::vector<std::string> sentences;
    std::vector<std::string> quoted;

    // Never fails. Quoted runs (a straight quote, three or more characters that are no quote,
    // a straight quote) are collected and replaced by a space; the rest is split at "." and line
    // feeds, trimmed, and the pieces longer than 3 bytes are the sentences.
    static DispatchReport from_text(std::string_view text);
    friend bool operator==(const DispatchReport&, const DispatchReport&) = default;
};

struct DispatchOutcome {
    struct Success {
        DispatchReport report;
        std::uint32_t tokens_in = 0;
        std::uint32_t tokens_out = 0;
        friend bool operator==(const Success&, const Success&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Success, Failed> value;

    [[nodiscard]] const Success* success() const noexcept { return std::get_if<Success>(&value); }
    [[nodiscard]] const Failed* failed() const noexcept { return std::get_if<Failed>(&value); }
};

// JSON readers of the records (no part of the system writes this form; it is here for tools).
std::optional<HookViolation> hook_violation_from_json(const util::Json& value);
std::optional<HookSignal> hook_signal_from_json(const util::Json& value);
std::optional<DispatchReport> dispatch_report_from_json(const util::Json& value);
std::optional<DispatchOutcome> dispatch_outcome_from_json(const util::Json& value);

using PreDispatchResult = std::expected<void, HookViolation>;
using Signals = std::vector<HookSignal>;

// One hook. Operations take the hook as const: one instance may serve several dispatches at once,
// so state a hook keeps is guarded by locks of its own. Every operation has a default that does
// nothing (passes, no signals), so a hook overrides only what it does.
class SdkHook {
public:
    virtual ~SdkHook() = default;
    virtual asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext& context) const;
    virtual asio::awaitable<Signals> on_event(const DispatchContext& context,
                                              const vendors::DispatchEvent& event) const;
    virtual asio::awaitable<Signals> post_dispatch(const DispatchContext& context,
                                                   const DispatchOutcome& outcome) const;
    // Called, in reverse chain order, on every hook whose pre-dispatch passed when a later hook
    // blocks the same dispatch (no post-dispatch follows then), so it can undo what it set up.
    virtual asio::awaitable<void> pre_dispatch_aborted(const DispatchContext& context) const;
};

class HookChain {
public:
    HookChain() = default;
    explicit HookChain(std::vector<std::unique_ptr<SdkHook>> hooks) : hooks_(std::move(hooks)) {}

    void push(std::unique_ptr<SdkHook> hook) { hooks_.push_back(std::move(hook)); }
    [[nodiscard]] std::size_t size() const noexcept { return hooks_.size(); }

    // Each hook's pre-dispatch in order; the first violation is returned at once and the hooks
    // after it are not called.
    asio::awaitable<PreDispatchResult> run_pre_dispatch(DispatchContext& context) const;
    // Every hook in order; the signals concatenated in hook order.
    asio::awaitable<Signals> run_on_event(const DispatchContext& context,
                                          const vendors::DispatchEvent& event) const;
    asio::awaitable<Signals> run_post_dispatch(const DispatchContext& context,
                                               const DispatchOutcome& outcome) const;

private:
    std::vector<std::unique_ptr<SdkHook>> hooks_;
};

}  // namespace velkor::hooks
