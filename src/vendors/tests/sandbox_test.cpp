#include "vendors/sandbox.hpp"

#include "../../../tests/support/heap_watch.hpp"
#include "harness.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace velkor::vendors {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

TEST(SandboxVendor, EchoesThePromptWithWordCounts) {
    asio::io_context io;
    SandboxVendor vendor;
    EXPECT_EQ(vendor.id(), "fake");
    EXPECT_EQ(vendor.display_name(), "Sandbox (keyless echo)");
    EXPECT_EQ(vendor.creation_density_strength(), CreationDensityStrength::Low);

    DispatchOpts opts;
    opts.model = "ignored";
    opts.history = {{"user", "ignored"}};
    auto events = dispatch_all(io, vendor, "what did that command print", opts);
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "TextDelta", "Done"}));
    EXPECT_EQ((*events)[1].as<DispatchEvent::TextDelta>().text,
              "[sandbox echo, no vendor key used] what did that command print");
    const auto& started = (*events)[0].as<DispatchEvent::Started>();
    const auto& done = (*events)[2].as<DispatchEvent::Done>();
    EXPECT_EQ(started.dispatch_id, done.dispatch_id);
    EXPECT_EQ(started.dispatch_id.size(), 36U);
    EXPECT_EQ(done.usage_in, 5U);
    EXPECT_EQ(done.usage_out, 11U);

    // Empty and blank prompts count no words; the trailing space of the prefix stays.
    for (const char* prompt : {"", "  \n \n"}) {
        auto e = dispatch_all(io, vendor, prompt);
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)[1].as<DispatchEvent::TextDelta>().text, std::string(kSandboxEchoPrefix) + prompt);
        EXPECT_EQ((*e)[2].as<DispatchEvent::Done>().usage_in, 0U);
        EXPECT_EQ((*e)[2].as<DispatchEvent::Done>().usage_out, 6U);
    }
    // Two dispatches carry different ids.
    auto again = dispatch_all(io, vendor, "x");
    EXPECT_NE((*again)[0].as<DispatchEvent::Started>().dispatch_id, started.dispatch_id);

    auto health = run(io, vendor.health());
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->reachable);
    EXPECT_TRUE(health->authenticated);
    EXPECT_EQ(health->vendor_version, std::nullopt);
}

TEST(SandboxVendor, ToolProposalNeverCarriesShellSyntaxFromThePrompt) {
    asio::io_context io;
    SandboxVendor vendor;
    DispatchOpts opts;
    opts.tools_enabled = true;
    auto events = dispatch_all(io, vendor, "what did that command print", opts);
    ASSERT_TRUE(events);
    ASSERT_EQ(names(*events), (Names{"Started", "ToolUse"}));
    const auto& tool = (*events)[1].as<DispatchEvent::ToolUse>();
    EXPECT_EQ(tool.tool_name, "run_shell_command");
    EXPECT_EQ(tool.input, (util::Json{{"command", "echo what did that command print"}}));

    struct Case {
        const char* prompt;
        const char* command;
    };
    const Case cases[] = {
        {"$(rm -rf ~); `id` | cat > x", "echo '$(rm -rf ~); `id` | cat > x'"},
        {"it's", "echo 'it'\\''s'"},
        {"two\nlines", "echo 'two\nlines'"},
        {"", "echo "},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox_echo_command(c.prompt), c.command);
}

// Dispatches, drops the receiver before the stream task has run, and from then on meters what
// this thread allocates.
asio::awaitable<void> dispatch_then_meter(AgentVendor& vendor, std::string prompt, DispatchOpts opts,
                                          std::optional<velkor::testing::HeapWatch>& meter) {
    {
        auto rx = co_await vendor.dispatch(std::move(prompt), std::move(opts));
        EXPECT_TRUE(rx.has_value());
    }
    meter.emplace();
}

TEST(SandboxVendor, DroppedReceiverEndsTheTask) {
    // A long prompt: a task that went on after its first failed send would build the echo (or
    // the proposed command) from it, allocating at least its length again.
    const std::string prompt(1 << 20, 'p');
    for (bool tools : {false, true}) {
        asio::io_context io;
        SandboxVendor vendor;
        DispatchOpts opts;
        opts.tools_enabled = tools;
        std::optional<velkor::testing::HeapWatch> meter;
        asio::co_spawn(io, dispatch_then_meter(vendor, prompt, opts, meter), asio::detached);
        // The task's first send fails and it ends: the context runs out of work, and nothing
        // was built from the prompt.
        io.run();
        ASSERT_TRUE(meter.has_value());
        EXPECT_LT(meter->allocated_bytes(), prompt.size()) << (tools ? "tools" : "text");
    }
}

TEST(LocalGPUVendor, RefusesEverything) {
    asio::io_context io;
    LocalGPUVendor vendor;
    EXPECT_EQ(vendor.id(), "local-gpu");
    EXPECT_EQ(vendor.display_name(), "Local GPU (Apple Silicon MLX)");
    EXPECT_EQ(vendor.creation_density_strength(), CreationDensityStrength::Medium);
    DispatchOpts opts;
    opts.tools_enabled = true;
    auto rx = run(io, vendor.dispatch("anything", opts));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().display(), "vendor unavailable: LocalGPU vendor lands in Phase 4");
    auto health = run(io, vendor.health());
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().display(), "vendor unavailable: LocalGPU vendor lands in Phase 4");
}

}  // namespace
}  // namespace velkor::vendors
