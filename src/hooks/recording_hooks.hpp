#pragma once
// The classification and recording hooks: places four to seven of the built-in chain.

#include "audit/audit_manager.hpp"
#include "hooks/sdk.hpp"

#include <filesystem>
#include <map>
#include <mutex>

namespace velkor::hooks {

inline constexpr std::string_view kDensityKey = "quarro_creation_density";
inline constexpr std::string_view kDensitySourceKey = "quarro_creation_density_source";
inline constexpr std::string_view kRecommendationKey = "cost_routing_recommendation";
inline constexpr std::string_view kRecommendation =
    "Creation density is low (< 0.1). Suggested cheap alternative: 'dexlan'";

// Estimates how much of the prompt asks for new work ("creation density", 0 to 1) with the
// classifier script (`node <script> classify <prompt>`), falling back to a keyword estimate, and
// leaves it in the context's metadata. Never blocks.
class QuarroClassifyHook final : public SdkHook {
public:
    // The built-in script: quarro-server/index.js in the user's home folder.
    static std::filesystem::path default_script_path();

    QuarroClassifyHook() : QuarroClassifyHook(default_script_path()) {}
    explicit QuarroClassifyHook(std::filesystem::path script) : script_(std::move(script)) {}

    asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext& context) const override;

    [[nodiscard]] const std::filesystem::path& script_path() const noexcept { return script_; }

private:
    std::filesystem::path script_;
};

// Recommends the cheap vendor when the creation density is low and an expensive one was chosen.
class CostRoutingHook final : public SdkHook {
public:
    asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext& context) const override;
    asio::awaitable<Signals> on_event(const DispatchContext& context,
                                      const vendors::DispatchEvent& event) const override;
    asio::awaitable<Signals> post_dispatch(const DispatchContext& context,
                                           const DispatchOutcome& outcome) const override;
};

// Records the dispatch, each event (numbered 1, 2, ... per dispatch) and its end in the legacy
// dispatch log. Blocks the dispatch when its start cannot be recorded.
class AuditWriteHook final : public SdkHook {
public:
    explicit AuditWriteHook(audit::AuditManager store) : store_(std::move(store)) {}

    asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext& context) const override;
    asio::awaitable<Signals> on_event(const DispatchContext& context,
                                      const vendors::DispatchEvent& event) const override;
    asio::awaitable<Signals> post_dispatch(const DispatchContext& context,
                                           const DispatchOutcome& outcome) const override;
    asio::awaitable<void> pre_dispatch_aborted(const DispatchContext& context) const override;

private:
    audit::AuditManager store_;
    mutable std::mutex mutex_;
    mutable std::map<vendors::DispatchId, std::uint32_t> sequences_;
};

// Logs one usage record per dispatch (target "velkor_audit") and returns one summary signal.
class MeteringHook final : public SdkHook {
public:
    asio::awaitable<Signals> post_dispatch(const DispatchContext& context,
                                           const DispatchOutcome& outcome) const override;
};

}  // namespace velkor::hooks
