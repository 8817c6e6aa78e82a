#include "vault/secret_service.hpp"

#include "util/process.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velkor::vault {

namespace {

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

util::Result<util::ProcessOutput> run_secret_tool(std::string_view verb, std::string_view service,
                                                  std::string_view account) {
    util::ProcessOptions options;
    options.argv = {"secret-tool", std::string(verb), "service", std::string(service), "account",
                    std::string(account)};
    options.in = util::Stdio::Null;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    return util::run_output(options);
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

std::optional<SecretBytes> secret_service_read(std::string_view service, std::string_view account) {
    if (!session_bus_present()) return std::nullopt;
    auto run = run_secret_tool("lookup", service, account);
    if (!run) return std::nullopt;
    SecretBytes secret(run->out);
    wipe(run->out);
    if (!run->status.success()) return std::nullopt;
    return secret;
}

bool secret_service_delete(std::string_view service, std::string_view account) {
    if (!session_bus_present()) return false;
    auto run = run_secret_tool("clear", service, account);
    return run && run->status.success();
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
