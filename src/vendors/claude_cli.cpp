#include "vendors/claude_cli.hpp"

#include "paths/paths.hpp"
#include "util/async.hpp"
#include "util/line_reader.hpp"
#include "util/process.hpp"
#include "util/quote.hpp"
#include "util/text.hpp"
#include "vendors/json_members.hpp"
#include "vendors/subprocess_common.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>


namespace velkor::vendors {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::uint64_t count(const util::Json& usage, std::string_view key) { return unsigned_member(usage, key).value_or(0); }

// One dispatch's tool and what its reading keeps for the end of the stream.
struct ClaudeRun {
    ClaudeRun(EventSender sender, util::ChildProcess tool, util::PipeEnd input, util::PipeEnd output,
              util::PipeEnd errors_pipe)
        : tx(std::move(sender)), child(std::move(tool)), in(std::move(input)), out(std::move(output), kMaxToolLine),
          err(std::move(errors_pipe)) {}

    // Everything stops being read (a bound was passed).
    void stop_reading() {
        boost::system::error_code ec;
        in.close(ec);
        out.close();
        err.close();
    }

    EventSender tx;
    util::ChildProcess child;
    util::PipeEnd in;
    util::LineReader out;
    util::PipeReader err;
    KeptText errors;
    std::optional<util::Json> usage;
    bool produced = false;  // the tool wrote some non-blank line
    bool answered = false;  // the tool wrote its result line: it has said all it will
    std::size_t answer_bytes = 0;
    std::optional<std::string> bound_passed;  // why the reading stopped early
    std::size_t lines = 0;
    std::optional<std::size_t> first_not_utf8;  // the first line whose bytes were replaced
    std::optional<util::Result<util::ExitStatus>> status;
};

// Sends one piece of the answer, unless it would take the answer past its bound.
asio::awaitable<bool> send_text(ClaudeRun& run, std::string text) {
    run.answer_bytes += text.size();
    if (run.answer_bytes > kMaxToolAnswer) {
        run.bound_passed = "claude CLI answer longer than " + size_text(kMaxToolAnswer) +
                           "; the rest of its output was not read";
        co_return false;
    }
    DispatchEvent delta = DispatchEvent::TextDelta{std::move(text)};
    co_await run.tx.send(std::move(delta));
    co_return true;
}

// Events are built in named variables before each co_await: g++ 12 mishandles non-trivial
// temporaries inside a co_await expression.
asio::awaitable<void> read_stdout(ClaudeRun& run) {
    while (auto read = co_await run.out.next_line()) {
        // Bytes that are not UTF-8 are replaced and the reading goes on; the answer then ends as
        // an error that says so, since its text is not what the tool wrote.
        ++run.lines;
        const bool utf8 = util::valid_utf8(*read);
        if (!utf8 && !run.first_not_utf8) run.first_not_utf8 = run.lines;
        const std::string line = utf8 ? std::move(*read) : util::utf8_lossy(*read);
        auto trimmed = util::trim_unicode(line);
        if (trimmed.empty()) continue;
        run.produced = true;
        auto parsed = parse_outside_json(trimmed);
        if (!parsed) {
            if (!co_await send_text(run, line + "\n")) break;
            continue;
        }
        const util::Json& doc = *parsed;
        const std::string* type = string_member(doc, "type");
        bool within = true;
        if (type != nullptr && *type == "assistant") {
            const auto* message = member(doc, "message");
            const auto* content = message != nullptr ? member(*message, "content") : nullptr;
            if (content == nullptr || !content->is_array()) continue;
            for (const auto& block : *content) {
                const std::string* text = string_member(block, "text");
                if (text != nullptr && !(within = co_await send_text(run, *text))) break;
            }
        } else if (type != nullptr && *type == "result") {
            const auto* is_error = member(doc, "is_error");
            if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
                const std::string* result = string_member(doc, "result");
                DispatchEvent error = DispatchEvent::Error{
                    ErrorKind::VendorInternal, false, result != nullptr ? *result : "claude CLI reported an error"};
                co_await run.tx.send(std::move(error));
            }
            const auto* usage = member(doc, "usage");
            run.usage = usage != nullptr ? std::optional<util::Json>(*usage) : std::nullopt;
            if (!run.answered) {
                // The answer is complete: what the pipes hold now is the rest of it (lines written
                // together with this one are still read), whether or not the tool, or a job it
                // left behind, stays alive. It is no longer given the rest of the prompt.
                run.answered = true;
                boost::system::error_code ec;
                run.in.close(ec);
                run.out.writer_exited();
                run.err.writer_exited();
            }
        } else if (type == nullptr || *type != "system") {
            const std::string* text = string_member(doc, "text");
            if (text == nullptr) {
                if (const auto* delta = member(doc, "delta")) text = string_member(*delta, "text");
            }
            if (text != nullptr) within = co_await send_text(run, *text);
        }
        if (!within) break;
    }
    if (run.out.too_long())
        run.bound_passed = "claude CLI wrote a line longer than " + size_text(kMaxToolLine) +
                           "; the rest of its output was not read";
    if (run.bound_passed) run.stop_reading();
}

// The prompt goes on standard input, then its end.
asio::awaitable<void> write_prompt(ClaudeRun& run, std::string prompt) {
    boost::system::error_code ec;
    co_await asio::async_write(run.in, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
    // A tool that ends without reading it all has nothing to hear about it: its output and exit
    // tell how the dispatch went.
    run.in.close(ec);
}

// The end of an answer that was read to its end: what the tool wrote on standard error, then
// Done, or an error when some of its bytes had to be replaced.
asio::awaitable<void> send_ending(ClaudeRun& run, const DispatchId& id) {
    if (!run.errors.empty()) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, true, run.errors.text()};
        co_await run.tx.send(std::move(error));
    }
    if (run.first_not_utf8) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, not_utf8_text("claude CLI", *run.first_not_utf8)};
        co_await run.tx.send(std::move(error));
        co_return;
    }
    auto [usage_in, usage_out] = claude_usage(run.usage);
    DispatchEvent done = DispatchEvent::Done{id, usage_in, usage_out, now_utc()};
    co_await run.tx.send(std::move(done));
}

asio::awaitable<void> claude_task(EventSender tx, util::ChildProcess child, util::PipeEnd in, util::PipeEnd out,
                                  util::PipeEnd err, std::string prompt, DispatchId id, Timestamp started_at) {
    ClaudeRun run(std::move(tx), std::move(child), std::move(in), std::move(out), std::move(err));
    DispatchEvent started = DispatchEvent::Started{id, started_at};
    co_await run.tx.send(std::move(started));

    // The output is read until its end, or until the tool has exited and its pipes hold nothing
    // more (a job it left behind may keep them open).
    std::function<void()> exited = [&run] {
        run.out.writer_exited();
        run.err.writer_exited();
    };
    co_await ((write_prompt(run, std::move(prompt)) && read_stdout(run) && keep_errors(run.err, run.errors)) ||
              util::watch_exit(run.child, run.status, std::move(exited)));
    if (run.bound_passed) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, *run.bound_passed};
        co_await run.tx.send(std::move(error));
        co_return;  // the task's end ends the tool's group
    }
    if (run.answered) {
        // The result line is the tool's last word: the answer is complete whatever follows it,
        // any exit status or signal, however soon. Whether the exit was seen before the reading
        // ended is only a matter of timing, so it is not looked at here. A tool still running
        // gets its moment to exit by itself, whatever the consumer does with the answer.
        if (!run.status) {
            const auto executor = co_await asio::this_coro::executor;
            let_exit(executor, std::move(run.child), std::move(run.out), std::move(run.err));
        }
        co_await send_ending(run, id);
        co_return;
    }
    if (!run.status) run.status = co_await run.child.wait();
    const std::optional<util::ExitStatus> status =
        *run.status ? std::optional<util::ExitStatus>(**run.status) : std::nullopt;

    if (status && status->signal()) {
        // Killed before its result line: whatever it wrote, the answer is not complete.
        std::string message = "claude subprocess was killed by " + exit_text(*status);
        if (!run.errors.empty()) message += "\n" + run.errors.text();
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, std::move(message)};
        co_await run.tx.send(std::move(error));
        co_return;
    }
    if (!run.answered && status && !status->success()) {
        // A tool that failed before its result line has not answered, whatever it wrote: the
        // text stays with the turn, and the error says how the tool ended and what it wrote on
        // standard error (its first and last bytes when it wrote much, as for a killed tool).
        std::string message = "claude subprocess ended with " + exit_text(*status);
        if (run.errors.empty() && !run.produced) {
            message += " without output";
        } else {
            message += " before its result line";
            if (!run.errors.empty()) message += ":\n" + run.errors.text();
        }
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, std::move(message)};
        co_await run.tx.send(std::move(error));
        co_return;
    }
    co_await send_ending(run, id);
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
    auto found = co_await util::async_output(which, kKeptErrorHead);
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
    // In print mode the tool reads the prompt from its standard input when the command line
    // holds none: a prompt of any length then arrives whole, and no other user sees it in the
    // process list.
    options.argv = {*program, "-p", "--output-format", "stream-json", "--verbose"};
    if (opts.model) {
        options.argv.emplace_back("--model");
        options.argv.push_back(*opts.model);
    }
    options.env_remove = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
    if (opts.cwd) options.cwd = *opts.cwd;
    options.in = util::Stdio::Pipe;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    options.new_process_group = true;

    auto executor = co_await asio::this_coro::executor;
    auto child = util::ChildProcess::spawn(executor, options);
    if (!child)
        co_return std::unexpected(VendorError::internal("Failed to spawn claude subprocess: " + child.error().message()));

    auto in = child->take_stdin();
    auto out = child->take_stdout();
    if (!out) co_return std::unexpected(VendorError::internal("Failed to capture stdout of claude subprocess"));
    auto err = child->take_stderr();
    if (!err) co_return std::unexpected(VendorError::internal("Failed to capture stderr of claude subprocess"));
    if (!in) co_return std::unexpected(VendorError::internal("Failed to capture stdin of claude subprocess"));

    auto [tx, rx] = util::channel<DispatchEvent>(kClaudeCliCapacity);
    DispatchId id = new_dispatch_id();
    Timestamp started_at = now_utc();
    EventSender watched = tx;
    spawn_stream_task(executor,
                      claude_task(std::move(tx), std::move(*child), std::move(*in), std::move(*out), std::move(*err),
                                  std::move(prompt), std::move(id), started_at),
                      std::move(watched));
    co_return std::move(rx);
}

asio::awaitable<HealthResult> ClaudeCLIVendor::health() {
    auto program = co_await locate();
    if (!program) co_return std::unexpected(program.error());
    util::ProcessOptions options;
    options.argv = {*program, "--version"};
    // A check given up by its caller ends with everything it started.
    options.new_process_group = true;
    auto output = co_await util::async_output(options, kKeptErrorHead);
    if (!output) co_return std::unexpected(VendorError::unavailable("Claude check failed: " + output.error().message()));
    if (!output->status.success()) {
        const std::string command = *program + " --version";
        std::string why =
            "Claude check failed: " + util::quoted(std::string_view(command)) + " ended with " + exit_text(output->status);
        const std::string said = util::utf8_lossy(output->err);
        if (const auto trimmed = util::trim_unicode(said); !trimmed.empty()) why += ": " + std::string(trimmed);
        co_return std::unexpected(VendorError::unavailable(std::move(why)));
    }
    HealthStatus status;
    status.checked_at = now_utc();
    status.reachable = true;
    status.authenticated = true;
    status.vendor_version = std::string(util::trim_unicode(util::utf8_lossy(output->out)));
    co_return status;
}

}  // namespace velkor::vendors
