#include "ui/panes/ops/ops_actions.hpp"

#include <memory>

namespace velkor::ui::ops {

std::optional<nlohmann::json> resultOf(const std::string& replyText) {
    auto v = nlohmann::json::parse(replyText, nullptr, false);
    if (!v.is_object() || v.contains("error")) return std::nullopt;
    auto it = v.find("result");
    if (it == v.end()) return std::nullopt;
    return *it;
}

void whenOnline(VelkorCore* core, QObject* context, QMetaObject::Connection& pending, std::function<void()> fn) {
    QObject::disconnect(pending);
    if (core->isOnline()) return fn();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(core, &VelkorCore::isBridgeConnectedChanged, context, [core, connection, fn] {
        if (!core->isOnline()) return;
        QObject::disconnect(*connection);
        fn();
    });
    pending = *connection;
}

}  // namespace velkor::ui::ops
