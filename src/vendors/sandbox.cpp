/*
 * Answers dispatches without any model. The sandbox vendor streams the prompt back behind a fixed
 * prefix or, with tools enabled, asks for a shell command that echoes it, which exercises the tool
 * path. dispatch starts sandbox_task on the caller's executor and returns the receiving end of the
 * channel the task fills. The local GPU vendor refuses both calls with the same text.
 */
#include "vendors/sandbox.hpp"

#include "util/async.hpp"
#include "util/text.hpp"
#include "vendors/tools.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace velkor::vendors {

namespace {

// Lists the characters that may stand unquoted in the echo command. Anything else, such as a
// quote, "$", ";", "~" or a line feed, sends the whole prompt through quoting.
bool literal_in_shell(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == '/' || c == ':' || c == '@' || c == '%';
}

asio::awaitable<void> sandbox_task(EventSender tx, DispatchId id, std::string prompt, bool tools_enabled) {
    // Events are built in named variables before each co_await: g++ 12 mishandles non-trivial
    // temporaries inside a co_await expression.
    DispatchEvent started = DispatchEvent::Started{id, now_utc()};
    if (!co_await tx.send(std::move(started))) co_return;
    if (tools_enabled) {
        util::Json input = util::Json::object();
        input["command"] = sandbox_echo_command(prompt);
        DispatchEvent tool = DispatchEvent::ToolUse{std::string(kRunShellCommand), std::move(input)};
        co_await tx.send(std::move(tool));
        // Ends after the tool request with no Done, as a tool_use frame does in the router's
        // stream.
        co_return;
    }
    std::string echo = std::string(kSandboxEchoPrefix) + prompt;
    auto usage_in = static_cast<std::uint32_t>(util::count_words(prompt));
    // Counted over the whole echo, prefix included, and before the text is moved into the delta.
    auto usage_out = static_cast<std::uint32_t>(util::count_words(echo));
    DispatchEvent delta = DispatchEvent::TextDelta{std::move(echo)};
    if (!co_await tx.send(std::move(delta))) co_return;
    DispatchEvent done = DispatchEvent::Done{id, usage_in, usage_out, now_utc()};
    co_await tx.send(std::move(done));
}

}  // namespace

// An empty prompt passes the all-literal test and gives "echo " with nothing after it.
std::string sandbox_echo_command(std::string_view prompt) {
    // A prompt that starts with "-" could be taken for an option of echo; quoting does not change
    // that, and it runs nothing, so such prompts stay as they are.
    if (std::all_of(prompt.begin(), prompt.end(), literal_in_shell)) return "echo " + std::string(prompt);
    std::string out = "echo '";
    for (char c : prompt) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quoting reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

asio::awaitable<DispatchResult> SandboxVendor::dispatch(std::string prompt, DispatchOpts opts) {
    auto [tx, rx] = util::channel<DispatchEvent>(kSandboxCapacity);
    DispatchId id = new_dispatch_id();
    auto executor = co_await asio::this_coro::executor;
    spawn_stream_task(executor, sandbox_task(std::move(tx), std::move(id), std::move(prompt), opts.tools_enabled));
    co_return std::move(rx);
}

// Nothing is probed, as the vendor depends on no service or token.
asio::awaitable<HealthResult> SandboxVendor::health() {
    co_return HealthStatus{true, true, std::nullopt, now_utc()};
}

// Fails before a channel or task exists, so the caller gets an error in place of a stream.
asio::awaitable<DispatchResult> LocalGPUVendor::dispatch(std::string, DispatchOpts) {
    co_return std::unexpected(VendorError::unavailable(std::string(kLocalGpuUnavailable)));
}

asio::awaitable<HealthResult> LocalGPUVendor::health() {
    co_return std::unexpected(VendorError::unavailable(std::string(kLocalGpuUnavailable)));
}

}  // namespace velkor::vendors
