// Holding a pane's read back until the core can answer it.
#pragma once

#include "ui/model/model.hpp"

#include <QMetaObject>
#include <QObject>

#include <functional>

namespace velkor::ui::ops {

// Runs `fn` at once when the core is reachable (isOnline); otherwise once, when the bridge comes
// up, for as long as `context` lives. A read sent before that could only fail (the daemon is still
// starting) and would show the operator a failure for nothing. `pending` holds the wait: a newer
// call replaces an older one that has not run yet.
void whenOnline(VelkorCore* core, QObject* context, QMetaObject::Connection& pending, std::function<void()> fn);

}  // namespace velkor::ui::ops
