#include "vault/secret_service.hpp"

#include "util/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

// The item-path calls build no item objects (whose set-up leaks in this libsecret).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <span>
#include <filesystem>
#include <string>

namespace velkor::vault {

namespace {

std::atomic<std::int64_t> time_limit_ms{5000};

// A session bus is there when its address is given, or when the user's bus socket exists. Without
// either, nothing is run: D-Bus would otherwise try to launch a bus of its own (and with it a
// keyring that may wait for a password prompt) instead of failing at once.
bool session_bus_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return false;
    struct stat st{};
    const std::string socket = (std::filesystem::path(runtime) / "bus").string();
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

util::ProcessOptions secret_tool_options(std::string_view verb, std::string_view service, std::string_view account) {
    util::ProcessOptions options;
    options.argv = {"secret-tool", std::string(verb), "service", std::string(service), "account",
                    std::string(account)};
    options.in = util::Stdio::Null;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    return options;
}

// Items are matched on the two attributes alone, whoever stored them.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "tech.quenlow.velkor.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

}  // namespace

std::chrono::milliseconds secret_tool_time_limit() { return std::chrono::milliseconds(time_limit_ms.load()); }

void set_secret_tool_time_limit(std::chrono::milliseconds limit) { time_limit_ms.store(limit.count()); }

boost::asio::any_io_executor keyring_executor() {
    // Deliberately never destroyed: a lookup may still run while the process ends.
    static boost::asio::thread_pool* const pool = new boost::asio::thread_pool(4);
    return pool->get_executor();
}

std::optional<SecretBytes> secret_service_read(std::string_view service, std::string_view account) {
    if (!session_bus_present()) return std::nullopt;
    // The secret is read straight into wiped storage: every buffer that held any of it is wiped
    // before it is released (a growing text would leave its earlier buffers behind).
    boost::asio::io_context io;
    util::ProcessOptions options = secret_tool_options("lookup", service, account);
    options.err = util::Stdio::Null;
    auto child = util::ChildProcess::spawn(io.get_executor(), options);
    if (!child) return std::nullopt;
    SecretBytes secret;
    auto out = child->take_stdout();
    // At the time limit the tool is killed and its output is no longer waited for.
    bool timed_out = false;
    boost::asio::steady_timer limit(io, secret_tool_time_limit());
    limit.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        timed_out = true;
        (void)child->kill();
        if (out) out->cancel(ec);
    });
    auto run = [&]() -> boost::asio::awaitable<util::Result<util::ExitStatus>> {
        if (out) {
            std::array<unsigned char, 4096> chunk{};
            for (;;) {
                auto [ec, got] = co_await out->async_read_some(boost::asio::buffer(chunk),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
                secret.append(std::span<const unsigned char>(chunk.data(), got));
                if (ec) break;
            }
            sodium_memzero(chunk.data(), chunk.size());
        }
        auto status = co_await child->wait();
        limit.cancel();
        co_return status;
    };
    auto waited = boost::asio::co_spawn(io, run(), boost::asio::use_future);
    io.run();
    auto status = waited.get();
    if (timed_out || !status || !status->success()) return std::nullopt;
    return secret;
}

std::optional<std::vector<SecretBytes>> secret_service_read_all(std::string_view service) {
    if (!session_bus_present()) return std::nullopt;
    // Items are found and read by their object paths: no item object is built for them.
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (secrets == nullptr) {
        if (error != nullptr) g_error_free(error);
        return std::nullopt;
    }
    const std::string service_text(service);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_text.c_str()));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const gboolean found =
        secret_service_search_for_dbus_paths_sync(secrets, schema(), attributes, nullptr, &unlocked, &locked, &error);
    g_hash_table_unref(attributes);
    std::optional<std::vector<SecretBytes>> out;
    if (found) {
        std::vector<const gchar*> paths;
        for (gchar** at = unlocked; at != nullptr && *at != nullptr; ++at) paths.push_back(*at);
        // A locked collection is asked to unlock, as a lookup asks.
        gchar** opened = nullptr;
        if (locked != nullptr && *locked != nullptr &&
            secret_service_unlock_dbus_paths_sync(secrets, const_cast<const gchar**>(locked), nullptr, &opened,
                                                  nullptr) > 0) {
            for (gchar** at = opened; at != nullptr && *at != nullptr; ++at) paths.push_back(*at);
        }
        out.emplace();
        if (!paths.empty()) {
            paths.push_back(nullptr);
            GHashTable* values = secret_service_get_secrets_for_dbus_paths_sync(secrets, paths.data(), nullptr, nullptr);
            if (values != nullptr) {
                GHashTableIter it;
                gpointer key = nullptr;
                gpointer value = nullptr;
                g_hash_table_iter_init(&it, values);
                while (g_hash_table_iter_next(&it, &key, &value)) {
                    gsize length = 0;
                    const gchar* bytes = secret_value_get(static_cast<SecretValue*>(value), &length);
                    out->emplace_back(std::string_view(bytes, length));
                }
                g_hash_table_unref(values);
            }
        }
        g_strfreev(opened);
    } else if (error != nullptr) {
        g_error_free(error);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_object_unref(secrets);
    return out;
}

bool secret_service_delete(std::string_view service, std::string_view account) {
    if (!session_bus_present()) return false;
    auto run = util::run_output(secret_tool_options("clear", service, account), secret_tool_time_limit());
    return run && !run->timed_out && run->status.success();
}

util::Status secret_service_store(std::string_view service, std::string_view account,
                                  std::string_view secret) {
    if (!session_bus_present()) return util::fail("no session bus");
    const std::string service_text(service);
    const std::string account_text(account);
    const std::string label = service_text + " (" + account_text + ")";
    // The value is copied into libsecret's own wiped memory; its full length is kept, so a secret
    // holding a NUL is not cut short.
    SecretValue* value = secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()),
                                           "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        service_text.c_str(), "account", account_text.c_str(), nullptr);
    secret_value_unref(value);
    if (ok) return {};
    std::string why = error != nullptr ? error->message : "the Secret Service refused the item";
    if (error != nullptr) g_error_free(error);
    return util::fail(std::move(why));
}

}  // namespace velkor::vault
