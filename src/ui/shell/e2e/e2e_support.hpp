#pragma once
// What the end-to-end tests of the application share: the in-process core started on temporary
// folders through the real bridge, a wait that keeps the Qt event loop turning, and the pieces of
// an OpenAI-style streamed answer.

#include "ui/model/model.hpp"
#include "ui/shell/real_bridge.hpp"

#include "support/scoped_env.hpp"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace velkor::ui::e2e {

inline std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Turns the event loop until `pred` holds; the cap is a safety net only.
template <typename Pred>
bool until(Pred pred) {
    QDeadlineTimer cap(60000);
    while (!pred() && !cap.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

inline std::string sseChunk(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
inline std::string sseDelta(const std::string& text) {
    return sseChunk({{"choices", {{{"delta", {{"content", text}}}}}}});
}

// The core of one test: data and vault files in `dir`, no mDNS, no session bus, and the DeepSeek
// vendor pointed at `deepseekBase` when one is given (its variable unset otherwise). Starts it and
// waits for the bridge; the environment is given back when the test's core is gone.
struct TestCore {
    velkor::testing::ScopedEnv dataDir;
    velkor::testing::ScopedEnv vaultDir;
    velkor::testing::ScopedEnv noMdns{"VELKOR_DISABLE_MDNS", "1"};
    velkor::testing::ScopedEnv noSessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus"};
    velkor::testing::ScopedEnv deepseek;
    std::unique_ptr<VelkorCore> core;

    explicit TestCore(const QTemporaryDir& dir, const std::string& deepseekBase = {})
        : dataDir("VELKOR_DATA_DIR", dir.filePath("data").toLocal8Bit().toStdString()),
          vaultDir("VELKOR_VAULT_DIR", dir.filePath("vault").toLocal8Bit().toStdString()),
          deepseek("DEEPSEEK_API_BASE",
                   deepseekBase.empty() ? std::nullopt : std::optional<std::string>(deepseekBase)) {
        VelkorCore::Options o;
        o.daemonPort = freePort();
        o.settingsFile = dir.filePath("settings.ini");
        core = std::make_unique<VelkorCore>(std::make_shared<RealBridge>(), o);
        until([&] { return core->isBridgeConnected() || core->bridgeDownReason(); });
    }

    // The reply to velkor.vault.set for `vendor`, as the vendor settings store a token.
    std::optional<QString> storeToken(const std::string& vendor, const std::string& token) {
        std::optional<QString> reply;
        const nlohmann::json params{{"vendor_id", vendor}, {"token", token}};
        core->sendRpc("velkor.vault.set", QString::fromStdString(params.dump()),
                      [&](const QString& r) { reply = r; });
        until([&] { return reply.has_value(); });
        return reply;
    }
};

}  // namespace velkor::ui::e2e
