// What panes share about talking to the core: reading the replies of the few sends whose answer a
// pane looks at itself, and holding a read back until the core can answer it.
#pragma once

#include "ui/model/model.hpp"

#include <QMetaObject>
#include <QObject>

#include <functional>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velkor::ui::ops {

// The reply's "result" member when it is a success reply.
std::optional<nlohmann::json> resultOf(const std::string& replyText);

// Runs `fn` at once when the core is reachable (isOnline); otherwise once, when the bridge comes
// up, for as long as `context` lives. A read sent before that could only fail (the daemon is still
// starting) and would show the operator a failure for nothing. `pending` holds the wait: a newer
// call replaces an older one that has not run yet.
void whenOnline(VelkorCore* core, QObject* context, QMetaObject::Connection& pending, std::function<void()> fn);

}  // namespace velkor::ui::ops
