#pragma once
// Running one vendor dispatch through a hook chain, as the UI bridge's direct dispatch does.

#include "audit/audit_manager.hpp"
#include "hooks/sdk.hpp"
#include "vendors/vendor.hpp"

#include <string>
#include <string_view>

namespace velkor::hooks {

inline constexpr std::string_view kBridgePrincipalId = "ffi-user";
inline constexpr std::string_view kBridgePrincipalName = "VELKOR iOS pairing view";
inline constexpr std::string_view kBlockedText = "Error: Hook blocked dispatch pre-flight checks";

// The context of a direct dispatch: principal "ffi-user", the bridge's options (empty history,
// max_tokens 512, temperature 0.7, timeout_sec 60, no tools, nothing else), a fresh dispatch id
// and empty metadata.
DispatchContext bridge_context(std::string_view vendor_id, std::string_view prompt);

// The seven built-in hooks in their fixed order: NightfenHook, GarrowLanguageHook,
// TessaryGateHook, QuarroClassifyHook (built-in script), CostRoutingHook, AuditWriteHook (on
// `store`), MeteringHook.
HookChain builtin_chain(audit::AuditManager store);

// Runs the chain around one dispatch of `vendor` and returns the result text: the blocked text
// on a pre-dispatch violation; "Error starting dispatch: " + the vendor error when the vendor
// does not start; otherwise the concatenated text deltas with each error event appended as
// "\n[Error: <message>]". Signals are collected and dropped.
asio::awaitable<std::string> drive_dispatch(const HookChain& chain, vendors::AgentVendor& vendor,
                                            DispatchContext context);

}  // namespace velkor::hooks
