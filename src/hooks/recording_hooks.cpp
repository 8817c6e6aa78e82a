/*
 * Carries out the classification, cost advice, audit and metering steps around one dispatch. The
 * first two talk through the context's metadata: the classify hook stores a density, and the
 * routing hook's pre-dispatch turns a low one into advice that its later phases repeat as info
 * signals, so the classify hook must stand earlier in the chain. The audit hook numbers events
 * with a counter per dispatch, guarded by a mutex, created in pre-dispatch and dropped in
 * post-dispatch or on abort. The metering hook keeps no state and works from the context and the
 * outcome alone.
 */
#include "hooks/recording_hooks.hpp"

#include "paths/paths.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "vendors/json_members.hpp"


#include <system_error>

namespace velkor::hooks {

namespace {

constexpr std::string_view kLogTarget = "velkor_hooks::impls";
// The named channel of the metering hook's usage records.
constexpr std::string_view kUsageLogTarget = "velkor_audit";

// The classifier's estimate, or the reason it failed.
std::expected<double, std::string> classify(const std::filesystem::path& script, const std::string& prompt) {
    std::error_code ec;
    // The overload with an error code does not throw: a lookup that fails, for example for lack of
    // permission, counts as a missing script.
    if (!std::filesystem::exists(script, ec)) return std::unexpected("Quarro server script not found");
    util::ProcessOptions options;
    options.argv = {"node", script.string(), "classify", prompt};
    auto output = util::run_output(options);
    if (!output) return std::unexpected(output.error().message());
    if (!output->status.success()) return std::unexpected("Quarro CLI failed: " + util::utf8_lossy(output->err));
    // The script's answer is outside input: read with the one nesting limit.
    auto parsed = vendors::parse_outside_json_or_reason(util::utf8_lossy(output->out));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const util::Json& doc = *parsed;
    if (!doc.is_array()) return std::unexpected("Expected JSON array from Quarro");
    // An empty array is a valid answer of density 0, not a failure, and leaving here keeps the
    // division below from being 0/0.
    if (doc.empty()) return 0.0;
    std::size_t creating = 0;
    for (const auto& element : doc) {
        const util::Json* b = vendors::member(element, "b");
        // An element without "b" still counts in the divisor: [{"b":1},{"b":0},{}] gives 1/3.
        if (b == nullptr) continue;
        // The number one is accepted in all three stored forms, so 1 and 1.0 both count while true
        // and "1" do not. is_number_integer also holds for unsigned values, hence the exclusion in
        // the second test.
        bool one = (b->is_number_unsigned() && b->get<std::uint64_t>() == 1) ||
                   (b->is_number_integer() && !b->is_number_unsigned() && b->get<std::int64_t>() == 1) ||
                   (b->is_number_float() && b->get<double>() == 1.0);
        if (one) ++creating;
    }
    return static_cast<double>(creating) / static_cast<double>(doc.size());
}

// Returns one of two fixed values, which lie on either side of the 0.1 limit in CostRoutingHook:
// "fix the login" gives 0.75 and no advice, "what time is it" gives 0.05 and can lead to advice.
double keyword_estimate(std::string_view prompt) {
    // The keywords are ASCII, and no other character lower-cases to one of their letters.
    const std::string lower = util::ascii_lower(prompt);
    // This is a substring search, so "rebuilding" counts through "build". The first hit decides,
    // and further hits do not raise the estimate.
    for (std::string_view word : {"create", "build", "implement", "write", "fix", "refactor"})
        if (lower.find(word) != std::string::npos) return 0.75;
    return 0.05;
}

// An empty result means the text is no valid id. AuditWriteHook blocks on that in pre_dispatch,
// while its later phases just skip their store call.
std::optional<audit::DispatchId> parse_uuid(const std::string& text) { return audit::parse_dispatch_id(text); }

audit::Principal to_audit(const vendors::Principal& p) { return audit::Principal{p.id, p.name}; }

}  // namespace

// --- QuarroClassifyHook -------------------------------------------------------------------------

std::filesystem::path QuarroClassifyHook::default_script_path() {
    return paths::home_dir() / "quarro-server" / "index.js";
}

asio::awaitable<PreDispatchResult> QuarroClassifyHook::pre_dispatch(DispatchContext& context) const {
    double density = 0.0;
    std::string source;
    auto estimate = classify(script_, context.prompt);
    if (estimate) {
        density = *estimate;
        source = "classifier";
    } else {
        util::log_warn(kLogTarget, "Quarro classifier subprocess failed: " + estimate.error() + ". Using heuristic.");
        density = keyword_estimate(context.prompt);
        source = "heuristic_fallback";
    }
    // Both entries are written whichever branch ran, so a reader can tell a density of 0.05 that
    // was measured from one that was guessed.
    context.metadata[std::string(kDensitySourceKey)] = source;
    context.metadata[std::string(kDensityKey)] = density;
    co_return PreDispatchResult{};
}

// --- CostRoutingHook ----------------------------------------------------------------------------

namespace {
// Returns a pointer into the context's metadata, or null when there is no advice or the entry is
// not a string. It stays valid only while that entry is neither removed nor overwritten; both
// callers copy the text at once.
const std::string* recommendation(const DispatchContext& context) {
    auto it = context.metadata.find(std::string(kRecommendationKey));
    if (it == context.metadata.end() || !it->second.is_string()) return nullptr;
    return it->second.get_ptr<const std::string*>();
}
}  // namespace

asio::awaitable<PreDispatchResult> CostRoutingHook::pre_dispatch(DispatchContext& context) const {
    auto it = context.metadata.find(std::string(kDensityKey));
    // A missing or non-numeric density gives no advice, and the type is tested first because
    // reading a number from a string would throw. The limit is strict: 0.05 qualifies, 0.1 does
    // not.
    if (it != context.metadata.end() && it->second.is_number() && it->second.get<double>() < 0.1 &&
        (context.vendor_id == "antigravity" || context.vendor_id == "claude-cli")) {
        context.metadata[std::string(kRecommendationKey)] = std::string(kRecommendation);
    }
    co_return PreDispatchResult{};
}

asio::awaitable<Signals> CostRoutingHook::on_event(const DispatchContext& context, const vendors::DispatchEvent&) const {
    Signals signals;
    // The advice is repeated for each event, so a stream of three events yields it three times
    // before the "Completed:" form.
    if (const auto* text = recommendation(context)) signals.push_back(HookSignal::info(*text));
    co_return signals;
}

asio::awaitable<Signals> CostRoutingHook::post_dispatch(const DispatchContext& context, const DispatchOutcome&) const {
    Signals signals;
    if (const auto* text = recommendation(context)) signals.push_back(HookSignal::info("Completed: " + *text));
    co_return signals;
}

// --- AuditWriteHook -----------------------------------------------------------------------------

asio::awaitable<PreDispatchResult> AuditWriteHook::pre_dispatch(DispatchContext& context) const {
    // An invalid id takes the same path as a failed insert: both leave an error in `stored` and
    // block the dispatch.
    auto id = parse_uuid(context.dispatch_id);
    util::Status stored = id ? store_.insert_dispatch(*id, context.vendor_id, to_audit(context.principal),
                                                      context.prompt, std::chrono::system_clock::now())
                             : util::fail("invalid dispatch id " + context.dispatch_id);
    if (!stored) {
        co_return std::unexpected(HookViolation{
            "Failed to record start of dispatch in audit log: " + stored.error().message(), "audit-write",
            std::nullopt});
    }
    {
        // The counter is created only once the start is stored. The chain does not call
        // pre_dispatch_aborted on the hook that blocked, so an entry made earlier would be left
        // behind.
        std::lock_guard lock(mutex_);
        sequences_[context.dispatch_id] = 0;
    }
    co_return PreDispatchResult{};
}

asio::awaitable<Signals> AuditWriteHook::on_event(const DispatchContext& context,
                                                  const vendors::DispatchEvent& event) const {
    std::uint32_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        // Counting up from 0 before reading numbers the first event 1. Events must arrive between
        // pre_dispatch and post_dispatch, since operator[] would start a new counter for an id
        // already dropped. The lock ends before the store call, so other dispatches need not wait
        // for it here.
        sequence = ++sequences_[context.dispatch_id];
    }
    if (auto id = parse_uuid(context.dispatch_id)) {
        // A failure to record one event does not disturb the dispatch.
        (void)store_.insert_event(*id, sequence, event.type_name(), event.audit_payload(),
                                  std::chrono::system_clock::now());
    }
    co_return Signals{};
}

asio::awaitable<Signals> AuditWriteHook::post_dispatch(const DispatchContext& context,
                                                       const DispatchOutcome& outcome) const {
    if (auto id = parse_uuid(context.dispatch_id)) {
        (void)store_.complete_dispatch(*id, std::chrono::system_clock::now(),
                                       outcome.success() != nullptr ? "Success" : "Failed");
    }
    {
        // This runs even if the id did not parse or the store refused the update, so the counter
        // does not outlive its dispatch.
        std::lock_guard lock(mutex_);
        sequences_.erase(context.dispatch_id);
    }
    co_return Signals{};
}

asio::awaitable<void> AuditWriteHook::pre_dispatch_aborted(const DispatchContext& context) const {
    // No post_dispatch follows an abort, so the counter has to be dropped here. The start already
    // written to the store is not touched.
    std::lock_guard lock(mutex_);
    sequences_.erase(context.dispatch_id);
    co_return;
}

// --- MeteringHook -------------------------------------------------------------------------------

asio::awaitable<Signals> MeteringHook::post_dispatch(const DispatchContext& context,
                                                     const DispatchOutcome& outcome) const {
    std::uint32_t tokens_in = 0;
    std::uint32_t tokens_out = 0;
    // A failed outcome carries only a reason, so its counts stay 0.
    const bool ok = outcome.success() != nullptr;
    if (ok) {
        tokens_in = outcome.success()->tokens_in;
        tokens_out = outcome.success()->tokens_out;
    }
    util::Json metadata = util::Json::object();
    metadata["model_hint"] = context.opts.model ? util::Json(*context.opts.model) : util::Json(nullptr);
    metadata["ok"] = ok;
    metadata["tokens_in"] = tokens_in;
    metadata["tokens_out"] = tokens_out;
    metadata["vendor"] = context.vendor_id;
    util::Json record = util::Json::object();
    record["event_type"] = "ModelUsage";
    record["id"] = util::new_uuid_v4();
    record["metadata"] = std::move(metadata);
    record["timestamp"] = util::format_rfc3339_z(std::chrono::system_clock::now());
    // The dispatch id ties this record to the audit rows of the same dispatch, while the record's
    // own id is new each time.
    record["trace_id"] = context.dispatch_id;
    util::log_info(kUsageLogTarget, util::dump(record));

    Signals signals;
    // With 12 tokens in and 30 out the text ends in "12+30 tokens (ok)"; a failed dispatch reads
    // "0+0 tokens (failed)".
    signals.push_back(HookSignal::info("metered dispatch " + context.dispatch_id + ": " + std::to_string(tokens_in) +
                                       "+" + std::to_string(tokens_out) + " tokens (" + (ok ? "ok" : "failed") + ")"));
    co_return signals;
}

}  // namespace velkor::hooks
