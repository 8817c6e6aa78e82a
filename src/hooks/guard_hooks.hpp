#pragma once
// The guard hooks: the first three of the built-in chain.

#include "hooks/sdk.hpp"

namespace velkor::hooks {

// Refuses a dispatch whose working directory overlaps (equal to, inside, or containing) the
// working directory of a dispatch still running in this process. "--no-nightfen-check" in the
// options' extra texts skips the check.
class NightfenHook final : public SdkHook {
public:
    static constexpr std::string_view kName = "nightfen";
    static constexpr std::string_view kBypassFlag = "--no-nightfen-check";

    asio::awaitable<PreDispatchResult> pre_dispatch(DispatchContext& context) const override;
    asio::awaitable<Signals> post_dispatch(const DispatchContext& context,
                                           const DispatchOutcome& outcome) const override;
    asio::awaitable<void> pre_dispatch_aborted(const DispatchContext& context) const override;

    // Number of working directories currently registered (for tests).
    static std::size_t registered_count();
};

// After a successful dispatch, warns about workaround language in what the model said.
class GarrowLanguageHook final : public SdkHook {
public:
    asio::awaitable<Signals> post_dispatch(const DispatchContext& context,
                                           const DispatchOutcome& outcome) const override;
};

// After a successful dispatch with a working directory, checks a claim that code was changed
// against `git status --porcelain` in that directory.
class TessaryGateHook final : public SdkHook {
public:
    asio::awaitable<Signals> post_dispatch(const DispatchContext& context,
                                           const DispatchOutcome& outcome) const override;
};

}  // namespace velkor::hooks
