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
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <system_error>

namespace velkor::vendors {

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

asio::awaitable<void> dexlan_task(EventSender tx, util::ChildProcess child, util::PipeEnd in, util::PipeEnd out,
                                  std::string prompt, DispatchId id, Timestamp started_at) {
    util::LineReader reader(std::move(out));
    // The ready line is read and discarded, whatever it holds.
    (void)co_await reader.next_line();

    DispatchEvent started = DispatchEvent::Started{id, started_at};
    co_await tx.send(std::move(started));

    const std::string request = dexlan_dispatch_request(prompt);
    auto write_error = co_await write_all(in, request);
    {
        // End of input for the child: the request is all it gets.
        boost::system::error_code ec;
        in.close(ec);
    }
    if (write_error) {
        DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, false,
                                                   "Failed to write request to DEXLAN subprocess: " + *write_error};
        co_await tx.send(std::move(error));
        // No Done. The child is not waited for here; dropping its handle leaves it to the
        // process reaper, which collects it once it exits.
        co_return;
    }

    bool answered = false;
    while (auto line = co_await reader.next_line()) {
        if (!util::valid_utf8(*line)) break;  // a read error ends the reading
        if (util::trim_unicode(*line).empty()) continue;
        auto doc = parse_line(*line);
        if (!doc.is_object()) continue;
        auto event = text_member(doc, "event");
        if (!event) continue;
        if (*event == "text") {
            if (auto text = text_member(doc, "text")) {
                answered = true;
                DispatchEvent delta = DispatchEvent::TextDelta{std::move(*text)};
                co_await tx.send(std::move(delta));
            }
        } else if (*event == "done") {
            answered = true;
            break;
        } else if (*event == "error") {
            answered = true;
            DispatchEvent error = DispatchEvent::Error{ErrorKind::VendorInternal, true,
                                                       text_member(doc, "message").value_or("Unknown DEXLAN error")};
            co_await tx.send(std::move(error));
            break;
        }
    }
    // Whatever the child still writes is read and dropped, so it cannot stall on a full pipe.
    co_await reader.drain();
    auto status = co_await child.wait();

    if (!answered && status && !status->success()) {
        // A child that failed before answering must not look like an empty answer.
        DispatchEvent error = DispatchEvent::Error{
            ErrorKind::VendorInternal, false,
            "DEXLAN subprocess ended with " + exit_text(*status) + " without an answer"};
        co_await tx.send(std::move(error));
        co_return;
    }
    DispatchEvent done = DispatchEvent::Done{id, 0, 0, now_utc()};
    co_await tx.send(std::move(done));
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
    // Nothing reads the bridge's diagnostics; they go nowhere rather than into a pipe that could
    // fill up and stall the child.
    options.err = util::Stdio::Null;

    auto executor = co_await asio::this_coro::executor;
    auto child = util::ChildProcess::spawn(executor, options);
    if (!child)
        co_return std::unexpected(VendorError::internal("Failed to spawn DEXLAN subprocess: " + child.error().message()));
    auto in = child->take_stdin();
    if (!in) co_return std::unexpected(VendorError::internal("Failed to capture stdin of DEXLAN subprocess"));
    auto out = child->take_stdout();
    if (!out) co_return std::unexpected(VendorError::internal("Failed to capture stdout of DEXLAN subprocess"));

    auto [tx, rx] = util::channel<DispatchEvent>(kDexlanCapacity);
    DispatchId id = new_dispatch_id();
    Timestamp started_at = now_utc();
    util::spawn(executor, dexlan_task(std::move(tx), std::move(*child), std::move(*in), std::move(*out),
                                      std::move(prompt), std::move(id), started_at));
    co_return std::move(rx);
}

asio::awaitable<HealthResult> DexlanSmallModelVendor::health() {
    if (!path_exists(script_path_)) co_return std::unexpected(VendorError::unavailable(script_missing(script_path_)));

    util::ProcessOptions options;
    options.argv = {interpreter(), script_path_.string()};
    options.in = util::Stdio::Pipe;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Inherit;

    auto executor = co_await asio::this_coro::executor;
    auto child = util::ChildProcess::spawn(executor, options);
    if (!child)
        co_return std::unexpected(
            VendorError::internal("Failed to spawn DEXLAN for health check: " + child.error().message()));
    auto in = child->take_stdin();
    if (!in) co_return std::unexpected(VendorError::internal("Failed to capture stdin for health"));
    auto out = child->take_stdout();
    if (!out) co_return std::unexpected(VendorError::internal("Failed to capture stdout for health"));

    util::LineReader reader(std::move(*out));
    auto ready = co_await reader.next_line();
    bool is_ready = false;
    if (ready && util::valid_utf8(*ready)) {
        is_ready = text_member(parse_line(*ready), "event") == std::optional<std::string>("ready");
    }
    if (!is_ready) {
        (void)child->kill();
        (void)co_await child->wait();
        co_return std::unexpected(VendorError::internal("Bridge failed to send ready event"));
    }
    const std::string request = dexlan_health_request();
    auto write_error = co_await write_all(*in, request);
    {
        boost::system::error_code ec;
        in->close(ec);
    }
    if (write_error) {
        (void)child->kill();
        (void)co_await child->wait();
        co_return std::unexpected(VendorError::internal("Failed to write health check"));
    }
    auto answer = co_await reader.next_line();
    bool healthy = false;
    if (answer && util::valid_utf8(*answer)) {
        healthy = text_member(parse_line(*answer), "status") == std::optional<std::string>("healthy");
    }
    co_await reader.drain();
    (void)co_await child->wait();
    if (!healthy) co_return std::unexpected(VendorError::internal("Health check response invalid"));
    co_return HealthStatus{true, true, std::string(kDexlanVersion), now_utc()};
}

}  // namespace velkor::vendors
