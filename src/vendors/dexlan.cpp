#include "vendors/dexlan.hpp"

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
#include <system_error>

namespace velkor::vendors {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string script_missing(const std::filesystem::path& p) {
    return "DEXLAN bridge script not found at " + util::quoted(p);
}

// A line parsed as one JSON document, or a null value when it is not one.
util::Json parse_line(std::string_view line) {
    return parse_outside_json(util::trim_unicode(line)).value_or(util::Json());
}

// Writes all of `data`; the operating-system error text on failure (a write that takes no bytes
// counts as a failure).
asio::awaitable<std::optional<std::string>> write_all(util::PipeEnd& pipe, const std::string& data) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_write(pipe, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return util::os_error_text(ec.value());
    if (n != data.size()) co_return util::os_error_text(EPIPE);
    co_return std::nullopt;
}

// One dispatch's bridge and what its reading keeps for the end of the stream.
struct DexlanRun {
    DexlanRun(EventSender sender, util::ChildProcess bridge, util::PipeEnd input, util::PipeEnd output,
              util::PipeEnd errors_pipe)
        : tx(std::move(sender)), child(std::move(bridge)), in(std::move(input)), out(std::move(output), kMaxToolLine),
          err(std::move(errors_pipe)) {}

    // The bridge has said all it will, or its output is no longer read: its standard error is
    // read only as far as it holds now.
    void done_reading() { err.writer_exited(); }

    EventSender tx;
    util::ChildProcess child;
    util::PipeEnd in;
    util::LineReader out;
    util::PipeReader err;
    KeptText errors;  // its standard error, for the message of a failure
    std::optional<std::string> write_error;
    bool answered = false;  // a text, "done" or "error" came
    bool finished = false;  // "done" or "error" came: the bridge has said all it will
    std::size_t answer_bytes = 0;
    std::optional<std::string> bound_passed;
    std::size_t lines = 0;
    std::optional<std::size_t> first_not_utf8;  // the first line whose bytes were replaced
    std::optional<util::Result<util::ExitStatus>> status;
};

// The answer's ending: Done, or an error when some of its bytes had to be replaced (its text is
// then not what the bridge wrote).
asio::awaitable<void> send_ending(DexlanRun& run, DispatchId id) {
    if (run.first_not_utf8) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false,
                                                   not_utf8_text("DEXLAN bridge", *run.first_not_utf8)};
        co_await run.tx.send(std::move(error));
        co_return;
    }
    DispatchEvent done = DispatchEvent::Done{id, 0, 0, now_utc()};
    co_await run.tx.send(std::move(done));
}

// The ready line, the request and the answer lines, up to "done", "error" or the end of output.
asio::awaitable<void> answer_lines(DexlanRun& run, std::string prompt, DispatchId id, Timestamp started_at) {
    // The ready line is read and discarded, whatever it holds.
    if (co_await run.out.next_line()) run.lines = 1;

    DispatchEvent started = DispatchEvent::Started{id, started_at};
    co_await run.tx.send(std::move(started));

    const std::string request = dexlan_dispatch_request(prompt);
    run.write_error = co_await write_all(run.in, request);
    {
        // End of input for the child: the request is all it gets.
        boost::system::error_code ec;
        run.in.close(ec);
    }
    if (run.write_error) co_return;

    while (auto read = co_await run.out.next_line()) {
        // Bytes that are not UTF-8 are replaced and the reading goes on (the ending says so).
        ++run.lines;
        const bool utf8 = util::valid_utf8(*read);
        if (!utf8 && !run.first_not_utf8) run.first_not_utf8 = run.lines;
        const std::string line = utf8 ? std::move(*read) : util::utf8_lossy(*read);
        if (util::trim_unicode(line).empty()) continue;
        auto doc = parse_line(line);
        if (!doc.is_object()) continue;
        auto event = text_member(doc, "event");
        if (!event) continue;
        if (*event == "text") {
            if (auto text = text_member(doc, "text")) {
                run.answered = true;
                run.answer_bytes += text->size();
                if (run.answer_bytes > kMaxToolAnswer) {
                    run.bound_passed = "DEXLAN answer longer than " + size_text(kMaxToolAnswer) +
                                       "; the rest of its output was not read";
                    co_return;
                }
                DispatchEvent delta = DispatchEvent::TextDelta{std::move(*text)};
                co_await run.tx.send(std::move(delta));
            }
        } else if (*event == "done") {
            run.answered = run.finished = true;
            co_return;
        } else if (*event == "error") {
            run.answered = run.finished = true;
            DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, true,
                                                       text_member(doc, "message").value_or("Unknown DEXLAN error")};
            co_await run.tx.send(std::move(error));
            co_return;
        }
    }
    if (run.out.too_long())
        run.bound_passed = "DEXLAN bridge wrote a line longer than " + size_text(kMaxToolLine) +
                           "; the rest of its output was not read";
}

asio::awaitable<void> converse(DexlanRun& run, std::string prompt, DispatchId id, Timestamp started_at) {
    co_await answer_lines(run, std::move(prompt), std::move(id), started_at);
    run.done_reading();
}

asio::awaitable<void> dexlan_task(EventSender tx, util::ChildProcess child, util::PipeEnd in, util::PipeEnd out,
                                  util::PipeEnd err, std::string prompt, DispatchId id, Timestamp started_at) {
    DexlanRun run(std::move(tx), std::move(child), std::move(in), std::move(out), std::move(err));
    // The output is read until "done", its end, or until the bridge has exited and its pipes hold
    // nothing more (a job it left behind may keep them open).
    std::function<void()> exited = [&run] {
        run.out.writer_exited();
        run.err.writer_exited();
    };
    co_await ((converse(run, std::move(prompt), id, started_at) && keep_errors(run.err, run.errors)) ||
              util::watch_exit(run.child, run.status, std::move(exited)));

    if (run.write_error) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false,
                                                   "Failed to write request to DEXLAN subprocess: " + *run.write_error};
        co_await run.tx.send(std::move(error));
        co_return;  // no Done; the task's end ends the bridge's group
    }
    if (run.bound_passed) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, *run.bound_passed};
        co_await run.tx.send(std::move(error));
        co_return;
    }
    if (run.finished) {
        // The bridge has said all it will: the answer ends now, and a bridge still running gets
        // its moment to exit by itself, whatever the consumer does with the answer.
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
    if (status && !status->success()) {
        // Killed, or failed before it said it was done: whatever it wrote, the answer is not
        // complete. The text stays with the turn; the error says how the bridge ended and what it
        // said last.
        std::string message = status->signal() ? "DEXLAN subprocess was killed by " + exit_text(*status)
                                               : "DEXLAN subprocess ended with " + exit_text(*status) +
                                                     (run.answered ? " before its answer was done" : " without an answer");
        if (!run.errors.empty()) message += ":\n" + run.errors.end();
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false, std::move(message)};
        co_await run.tx.send(std::move(error));
        co_return;
    }
    co_await send_ending(run, id);
}

// True when `line` is a JSON object whose string member `key` is `value`.
bool line_says(const std::optional<std::string>& line, std::string_view key, std::string_view value) {
    if (!line) return false;
    const auto said = text_member(parse_line(util::utf8_lossy(*line)), key);
    return said && *said == value;
}

// The health conversation: the ready line, the request and the one answer line.
asio::awaitable<void> ask_health(util::LineReader& reader, util::PipeEnd& in, HealthResult& result) {
    const auto ready = co_await reader.next_line();
    if (!line_says(ready, "event", "ready")) {
        result = std::unexpected(VendorError::internal("Bridge failed to send ready event"));
        co_return;
    }
    const std::string request = dexlan_health_request();
    auto write_error = co_await write_all(in, request);
    boost::system::error_code ec;
    in.close(ec);
    if (write_error) {
        result = std::unexpected(VendorError::internal("Failed to write health check"));
        co_return;
    }
    const auto answer = co_await reader.next_line();
    if (!line_says(answer, "status", "healthy")) {
        result = std::unexpected(VendorError::internal("Health check response invalid"));
        co_return;
    }
    result = HealthStatus{true, true, std::string(kDexlanVersion), now_utc()};
}

// One health probe of the bridge run as `interpreter script_path`.
asio::awaitable<HealthResult> probe(std::string interpreter, std::filesystem::path script_path) {
    util::ProcessOptions options;
    options.argv = {std::move(interpreter), script_path.string()};
    options.in = util::Stdio::Pipe;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Inherit;
    // A probe given up by its caller ends with everything it started.
    options.new_process_group = true;

    auto executor = co_await asio::this_coro::executor;
    auto child = util::ChildProcess::spawn(executor, options);
    if (!child)
        co_return std::unexpected(
            VendorError::internal("Failed to spawn DEXLAN for health check: " + child.error().message()));
    auto in = child->take_stdin();
    if (!in) co_return std::unexpected(VendorError::internal("Failed to capture stdin for health"));
    auto out = child->take_stdout();
    if (!out) co_return std::unexpected(VendorError::internal("Failed to capture stdout for health"));

    util::LineReader reader(std::move(*out), kMaxToolLine);
    HealthResult result = std::unexpected(VendorError::internal("Bridge failed to send ready event"));
    std::optional<util::Result<util::ExitStatus>> status;
    std::function<void()> exited = [&reader] { reader.writer_exited(); };
    co_await (ask_health(reader, *in, result) || util::watch_exit(*child, status, std::move(exited)));
    // A bridge that stays after its answer (or never gave one) is ended with the probe.
    if (result) {
        if (!status) (void)co_await wait_at_most(*child, kExitAfterAnswer);
    } else {
        (void)child->kill();
        (void)co_await child->wait();
    }
    co_return result;
}

}  // namespace

std::string dexlan_dispatch_request(std::string_view prompt) {
    util::Json params = util::Json::object();
    params["prompt"] = std::string(prompt);
    util::Json request = util::Json::object();
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = "dispatch";
    request["params"] = std::move(params);
    return util::dump(request) + "\n";
}

std::string dexlan_health_request() { return "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"health\"}\n"; }

std::filesystem::path DexlanSmallModelVendor::default_project_folder() { return paths::home_dir() / "dexlan"; }

DexlanSmallModelVendor::DexlanSmallModelVendor(std::optional<std::filesystem::path> script_path,
                                               std::optional<std::filesystem::path> project_folder)
    : BuiltinVendor("dexlan"),
      project_folder_(project_folder.value_or(default_project_folder())),
      script_path_(script_path.value_or(project_folder_ / kScriptName)) {}

std::string DexlanSmallModelVendor::interpreter() const {
    auto venv = project_folder_ / ".venv" / "bin" / "python3";
    if (path_exists(venv)) return venv.string();
    return "python3";
}

asio::awaitable<DispatchResult> DexlanSmallModelVendor::dispatch(std::string prompt, DispatchOpts opts) {
    if (!path_exists(script_path_)) co_return std::unexpected(VendorError::unavailable(script_missing(script_path_)));

    util::ProcessOptions options;
    options.argv = {interpreter(), script_path_.string()};
    options.cwd = opts.cwd ? std::filesystem::path(*opts.cwd) : project_folder_;
    options.in = util::Stdio::Pipe;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    options.new_process_group = true;

    auto executor = co_await asio::this_coro::executor;
    auto child = util::ChildProcess::spawn(executor, options);
    if (!child)
        co_return std::unexpected(VendorError::internal("Failed to spawn DEXLAN subprocess: " + child.error().message()));
    auto in = child->take_stdin();
    if (!in) co_return std::unexpected(VendorError::internal("Failed to capture stdin of DEXLAN subprocess"));
    auto out = child->take_stdout();
    if (!out) co_return std::unexpected(VendorError::internal("Failed to capture stdout of DEXLAN subprocess"));
    auto err = child->take_stderr();
    if (!err) co_return std::unexpected(VendorError::internal("Failed to capture stderr of DEXLAN subprocess"));

    auto [tx, rx] = util::channel<DispatchEvent>(kDexlanCapacity);
    DispatchId id = new_dispatch_id();
    Timestamp started_at = now_utc();
    EventSender watched = tx;
    spawn_stream_task(executor,
                      dexlan_task(std::move(tx), std::move(*child), std::move(*in), std::move(*out), std::move(*err),
                                  std::move(prompt), std::move(id), started_at),
                      std::move(watched));
    co_return std::move(rx);
}

asio::awaitable<HealthResult> DexlanSmallModelVendor::health() {
    if (!path_exists(script_path_)) co_return std::unexpected(VendorError::unavailable(script_missing(script_path_)));
    // The conversation and the watch on the exit share the reader: one strand for both.
    co_return co_await util::on_own_strand(probe(interpreter(), script_path_));
}

}  // namespace velkor::vendors
