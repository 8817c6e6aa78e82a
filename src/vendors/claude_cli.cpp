#include "vendors/claude_cli.hpp"

#include "paths/paths.hpp"
#include "util/async.hpp"
#include "util/line_reader.hpp"
#include "util/process.hpp"
#include "util/quote.hpp"
#include "util/text.hpp"
#include "vendors/json_members.hpp"
#include "vendors/subprocess_common.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>


namespace velkor::vendors {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::uint64_t count(const util::Json& usage, std::string_view key) { return unsigned_member(usage, key).value_or(0); }

// What the reading of standard output leaves for the end of the stream.
struct OutputState {
    std::optional<util::Json> usage;
    bool produced = false;  // the tool wrote some non-blank line
};

asio::awaitable<void> read_stdout(std::optional<util::PipeEnd> pipe, EventSender& tx, OutputState& state) {
    if (!pipe) co_return;
    util::LineReader reader(std::move(*pipe));
    // Events are built in named variables before each co_await: g++ 12 mishandles non-trivial
    // temporaries inside a co_await expression.
    while (auto line = co_await reader.next_line()) {
        if (!util::valid_utf8(*line)) break;  // a read error ends standard output
        auto trimmed = util::trim_unicode(*line);
        if (trimmed.empty()) continue;
        state.produced = true;
        auto parsed = parse_outside_json(trimmed);
        if (!parsed) {
            DispatchEvent delta = DispatchEvent::TextDelta{*line + "\n"};
            co_await tx.send(std::move(delta));
            continue;
        }
        const util::Json& doc = *parsed;
        const std::string* type = string_member(doc, "type");
        if (type != nullptr && *type == "assistant") {
            const auto* message = member(doc, "message");
            const auto* content = message != nullptr ? member(*message, "content") : nullptr;
            if (content == nullptr || !content->is_array()) continue;
            for (const auto& block : *content) {
                if (const auto* text = string_member(block, "text")) {
                    DispatchEvent delta = DispatchEvent::TextDelta{*text};
                    co_await tx.send(std::move(delta));
                }
            }
        } else if (type != nullptr && *type == "result") {
            const auto* is_error = member(doc, "is_error");
            if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
                const std::string* result = string_member(doc, "result");
                DispatchEvent error = DispatchEvent::Error{
                    ErrorKind::VendorInternal, false, result != nullptr ? *result : "claude CLI reported an error"};
                co_await tx.send(std::move(error));
            }
            const auto* usage = member(doc, "usage");
            state.usage = usage != nullptr ? std::optional<util::Json>(*usage) : std::nullopt;
        } else if (type != nullptr && *type == "system") {
            continue;
        } else {
            const std::string* text = string_member(doc, "text");
            if (text == nullptr) {
                if (const auto* delta = member(doc, "delta")) text = string_member(*delta, "text");
            }
            if (text != nullptr) {
                DispatchEvent delta = DispatchEvent::TextDelta{*text};
                co_await tx.send(std::move(delta));
            }
        }
    }
    // Whatever follows is read and thrown away so that the tool can finish.
    co_await reader.drain();
}

asio::awaitable<void> read_stderr(std::optional<util::PipeEnd> pipe, std::string& buffer) {
    if (!pipe) co_return;
    util::LineReader reader(std::move(*pipe));
    while (auto line = co_await reader.next_line()) {
        if (!util::valid_utf8(*line)) break;
        buffer += *line;
        buffer += '\n';
    }
    co_await reader.drain();
}

asio::awaitable<void> claude_task(EventSender tx, util::ChildProcess child, DispatchId id, Timestamp started_at) {
    DispatchEvent started = DispatchEvent::Started{id, started_at};
    co_await tx.send(std::move(started));

    OutputState state;
    std::string errors;
    // Standard error is drained alongside standard output, so a chatty tool cannot stall on it.
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    co_await (read_stdout(std::move(out), tx, state) && read_stderr(std::move(err), errors));
    if (!errors.empty()) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, true, errors};
        co_await tx.send(std::move(error));
    }
    auto status = co_await child.wait();
    if (!state.produced && errors.empty() && status && !status->success()) {
        // A tool that failed without a word must not look like an empty answer.
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false,
                                                   "claude subprocess ended with " + exit_text(*status) + " without output"};
        co_await tx.send(std::move(error));
        co_return;
    }
    auto [usage_in, usage_out] = claude_usage(state.usage);
    DispatchEvent done = DispatchEvent::Done{id, usage_in, usage_out, now_utc()};
    co_await tx.send(std::move(done));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> claude_usage(const std::optional<util::Json>& usage) {
    if (!usage) return {0, 0};
    std::uint64_t in = count(*usage, "input_tokens") + count(*usage, "cache_creation_input_tokens") +
                       count(*usage, "cache_read_input_tokens");
    std::uint64_t out = count(*usage, "output_tokens");
    return {static_cast<std::uint32_t>(in), static_cast<std::uint32_t>(out)};
}

std::vector<std::filesystem::path> ClaudeCLIVendor::default_fallback_paths() {
    return {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", paths::home_dir() / ".local" / "bin" / "claude"};
}

ClaudeCLIVendor::ClaudeCLIVendor(std::optional<std::filesystem::path> binary_path,
                                 std::optional<std::vector<std::filesystem::path>> fallback_paths)
    : BuiltinVendor("claude-cli"),
      binary_path_(std::move(binary_path)),
      fallback_paths_(fallback_paths ? std::move(*fallback_paths) : default_fallback_paths()) {}

asio::awaitable<std::expected<std::string, VendorError>> ClaudeCLIVendor::locate() const {
    if (binary_path_) {
        if (path_exists(*binary_path_)) co_return binary_path_->string();
        co_return std::unexpected(VendorError::unavailable("claude CLI binary not found at specified path: " +
                                                           util::quoted(*binary_path_)));
    }
    util::ProcessOptions which;
    which.argv = {"which", "claude"};
    which.err = util::Stdio::Null;
    auto found = co_await util::async_output(which);
    if (!found)
        co_return std::unexpected(VendorError::unavailable("Failed to search for claude binary: " + found.error().message()));
    if (found->status.success()) {
        auto path = std::string(util::trim_unicode(util::utf8_lossy(found->out)));
        if (!path.empty()) co_return path;
    }
    for (const auto& candidate : fallback_paths_)
        if (path_exists(candidate)) co_return candidate.string();
    co_return std::unexpected(
        VendorError::unavailable("claude CLI binary not found. Please install Claude Code or specify its location."));
}

asio::awaitable<DispatchResult> ClaudeCLIVendor::dispatch(std::string prompt, DispatchOpts opts) {
    auto program = co_await locate();
    if (!program) co_return std::unexpected(program.error());

    util::ProcessOptions options;
    options.argv = {*program, "-p", "--output-format", "stream-json", "--verbose"};
    if (opts.model) {
        options.argv.emplace_back("--model");
        options.argv.push_back(*opts.model);
    }
    options.argv.emplace_back("--");
    options.argv.push_back(std::move(prompt));
    options.env_remove = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
    if (opts.cwd) options.cwd = *opts.cwd;
    // The prompt is on the command line; the tool gets end of input at once instead of waiting on
    // whatever the host's standard input is.
    options.in = util::Stdio::Null;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;

    auto executor = co_await asio::this_coro::executor;
    auto child = util::ChildProcess::spawn(executor, options);
    if (!child)
        co_return std::unexpected(VendorError::internal("Failed to spawn claude subprocess: " + child.error().message()));

    auto [tx, rx] = util::channel<DispatchEvent>(kClaudeCliCapacity);
    DispatchId id = new_dispatch_id();
    Timestamp started_at = now_utc();
    util::spawn(executor, claude_task(std::move(tx), std::move(*child), std::move(id), started_at));
    co_return std::move(rx);
}

asio::awaitable<HealthResult> ClaudeCLIVendor::health() {
    auto program = co_await locate();
    if (!program) co_return std::unexpected(program.error());
    util::ProcessOptions options;
    options.argv = {*program, "--version"};
    auto output = co_await util::async_output(options);
    if (!output) co_return std::unexpected(VendorError::unavailable("Claude check failed: " + output.error().message()));
    HealthStatus status;
    status.checked_at = now_utc();
    if (output->status.success()) {
        status.reachable = true;
        status.authenticated = true;
        status.vendor_version = std::string(util::trim_unicode(util::utf8_lossy(output->out)));
    }
    co_return status;
}

}  // namespace velkor::vendors
