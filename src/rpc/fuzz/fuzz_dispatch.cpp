// Fuzz target: random request text through the strict request reader and the dispatcher on a
// state with keyless echo vendors, an in-memory vault and a ledger in a temporary folder. Every
// reply must be an object of exactly three members with "jsonrpc" "2.0", the request's id and
// one of "result" or "error"; nothing may escape dispatch.
//
// Methods that reach outside hosts (the Atlas live poll and the connector methods) are answered
// as unknown here so that a run never leaves the machine.

#include "rpc/dispatcher.hpp"
#include "rpc/params.hpp"
#include "util/json.hpp"
#include "util/strict_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace velkor;
using velkor::util::Json;

class EchoVendor : public vendors::AgentVendor {
public:
    explicit EchoVendor(std::string id) : id_(std::move(id)) {}
    std::string_view id() const override { return id_; }
    std::string_view display_name() const override { return id_; }
    vendors::CostProfile cost_profile() const override { return {0.5, 1.5, 1}; }
    vendors::CreationDensityStrength creation_density_strength() const override {
        return vendors::CreationDensityStrength::Low;
    }
    asio::awaitable<vendors::DispatchResult> dispatch(std::string prompt, vendors::DispatchOpts) override {
        auto [tx, rx] = util::channel<vendors::DispatchEvent>(4);
        auto executor = co_await asio::this_coro::executor;
        vendors::spawn_stream_task(executor, produce(std::move(tx), std::move(prompt)));
        co_return std::move(rx);
    }
    asio::awaitable<vendors::HealthResult> health() override {
        co_return vendors::HealthStatus{true, id_ != "fake", std::nullopt, std::chrono::system_clock::now()};
    }

private:
    static asio::awaitable<void> produce(vendors::EventSender tx, std::string prompt) {
        vendors::DispatchEvent text = vendors::DispatchEvent::TextDelta{prompt.substr(0, 64)};
        if (!co_await tx.send(std::move(text))) co_return;
        if (prompt.size() % 3 == 0) {
            vendors::DispatchEvent use = vendors::DispatchEvent::ToolUse{"run_shell_command", Json::object()};
            co_await tx.send(std::move(use));
        } else if (prompt.size() % 3 == 1) {
            vendors::DispatchEvent d = vendors::DispatchEvent::Done{"d", 1, 2, std::chrono::system_clock::now()};
            co_await tx.send(std::move(d));
        }  // else: the stream ends without a final event
    }
    std::string id_;
};

struct World {
    std::filesystem::path dir;
    asio::io_context io;
    std::shared_ptr<rpc::ServerState> state;
    std::mutex vault_mutex;
    std::map<std::string, std::string, std::less<>> vault;
    static constexpr std::string_view kConnector = ".connector-token";

    util::Result<std::optional<std::string>> config_load(std::string_view id) {
        std::lock_guard lock(vault_mutex);
        auto it = vault.find(id);
        if (it == vault.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    util::Result<vault::StoredAt> config_store(std::string_view id, std::string_view token) {
        std::lock_guard lock(vault_mutex);
        vault.insert_or_assign(std::string(id), std::string(token));
        return vault::StoredAt{};
    }

    World() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkor-rpc-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        // Whatever still reaches the vault's own code finds files only, in this folder.
        ::setenv("VELKOR_VAULT_DIR", (dir / "vault").c_str(), 1);
        auto store = audit::AuditManager::open(dir / "audit.db");
        if (!store) std::abort();
        rpc::ServerConfig config(io.get_executor(), std::move(*store));
        for (const char* id : {"deepseek", "fake", "rookwell"}) config.vendors[id] = std::make_shared<EchoVendor>(id);
        config.vault.load = [this](std::string_view id) { return config_load(id); };
        config.vault.store = [this](std::string_view id, std::string_view token) { return config_store(id, token); };
        // Connectors' tokens in the same map under a name of their own, and nothing of the
        // operator's own vault (its files, the keyring, the older versions' folders) within reach:
        // a connector id the fuzzer makes up must never replace or remove a real token.
        config.vault.load_connector = [this](std::string_view id) {
            return config_load(std::string(id).append(kConnector));
        };
        config.vault.store_connector = [this](std::string_view id, std::string_view token) {
            return config_store(std::string(id).append(kConnector), token);
        };
        config.vault.tokens_in_files = [] { return std::vector<std::string>{}; };
        config.vault.tokens_in_keyring = [] { return std::vector<std::string>{}; };
        config.vault.remove = [this](std::string_view id) -> util::Status {
            std::lock_guard lock(vault_mutex);
            if (auto it = vault.find(id); it != vault.end()) vault.erase(it);
            return {};
        };
        // The in-memory vault leaves no older copies to settle in the operator's vault folder.
        config.vault.settle = nullptr;
        config.token_cache = std::make_shared<rpc::TokenCache>();
        config.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
        config.schedule_db_path = dir / "schedule.db";
        state = rpc::ServerState::create(std::move(config));
        // No router: the provider list fails at once, without a connection.
        (void)state->audit().connectors_upsert("rookwell", "Rookwell", "rookwell", "");
    }
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

bool offline_method(const std::string& method) {
    return method != "velkor.atlas.pollLive" && method != "velkor.connectors.test" &&
           method != "velkor.connectors.upsert";
}

void check_reply(const Json& reply, const Json& id) {
    const bool ok = reply.is_object() && reply.size() == 3 && reply.contains("jsonrpc") &&
                    reply["jsonrpc"] == "2.0" && reply.contains("id") && reply["id"] == id &&
                    (reply.contains("result") != reply.contains("error"));
    if (!ok) {
        std::fprintf(stderr, "bad reply: %s\n", util::dump(reply).c_str());
        std::abort();
    }
    if (reply.contains("error")) {
        const Json& e = reply["error"];
        const bool has_data = e.contains("data");
        if (!e.contains("code") || !e.contains("message") || has_data != (e["code"] == -32002)) {
            std::fprintf(stderr, "bad error: %s\n", util::dump(reply).c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto request = rpc::read_request(text);
    if (!request) {
        // Not a request: use the first byte to pick a method and the rest as params.
        if (size == 0) return 0;
        const auto names = rpc::method_names();
        rpc::JsonRpcRequest made;
        made.jsonrpc = "2.0";
        made.method = data[0] < names.size() ? std::string(names[data[0]]) : std::string("velkor.nope");
        auto params = util::parse_json_strict(text.substr(1));
        made.params = params ? std::move(*params) : Json(text.substr(1));
        made.id = static_cast<std::int64_t>(size);
        request = std::move(made);
    }
    if (!offline_method(request->method)) request->method = "velkor.offline";
    const Json id = request->id;
    Json reply;
    bool escaped = false;
    asio::co_spawn(w.io, rpc::dispatch(w.state, std::move(*request)), [&](std::exception_ptr e, Json r) {
        if (e) escaped = true;
        reply = std::move(r);
    });
    w.io.restart();
    w.io.run();  // the reply, and every turn task and watchdog it started
    if (escaped) {
        std::fprintf(stderr, "dispatch threw\n");
        std::abort();
    }
    check_reply(reply, id);
    return 0;
}
