/*
 * Runs a callback once, now or at the first connection signal that finds the core online.
 */
#include "ui/panes/ops/ops_actions.hpp"

#include <memory>

namespace velkor::ui::ops {

void whenOnline(VelkorCore* core, QObject* context, QMetaObject::Connection& pending, std::function<void()> fn) {
    QObject::disconnect(pending);
    if (core->isOnline()) return fn();
    // The lambda must disconnect itself, but connect() returns the handle only afterwards, so both
    // share it.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(&core->sessionStore(), &SessionStore::isBridgeConnectedChanged, context, [core, connection, fn] {
        if (!core->isOnline()) return;
        QObject::disconnect(*connection);
        fn();
    });
    pending = *connection;
}

}  // namespace velkor::ui::ops
