#pragma once
// Two keyless vendors: the sandbox echo ("fake") and the local-GPU placeholder ("local-gpu").

#include "vendors/vendor.hpp"

#include <string>
#include <string_view>

namespace velkor::vendors {

// Answers every prompt with "[sandbox echo, no vendor key used] " + prompt (TextDelta, then Done
// with word counts), or, with tools enabled, with a ToolUse proposing `echo` of the prompt. The
// stream task stops at its first failed send. Channel capacity 8.
class SandboxVendor final : public BuiltinVendor {
public:
    SandboxVendor() : BuiltinVendor("fake") {}

    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    // Reachable and authenticated at once, without any probe.
    asio::awaitable<HealthResult> health() override;
};

inline constexpr std::string_view kSandboxEchoPrefix = "[sandbox echo, no vendor key used] ";

// The command the sandbox proposes for a prompt: "echo " + the prompt, with the prompt quoted as
// one shell word unless it is made only of characters a shell takes literally, so that running
// the proposal prints the prompt and never runs anything the prompt contains.
std::string sandbox_echo_command(std::string_view prompt);

// Refuses every dispatch and health probe with "vendor unavailable: LocalGPU vendor lands in
// Phase 4".
class LocalGPUVendor final : public BuiltinVendor {
public:
    LocalGPUVendor() : BuiltinVendor("local-gpu") {}

    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    asio::awaitable<HealthResult> health() override;
};

inline constexpr std::string_view kLocalGpuUnavailable = "LocalGPU vendor lands in Phase 4";

}  // namespace velkor::vendors
