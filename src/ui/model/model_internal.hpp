// Helpers shared by the model's source files; not part of its interface.
#pragma once

#include "ui/model/core_client.hpp"
#include "ui/model/model.hpp"

namespace velkor::ui {

QString qt(const std::string& text);

// The decoded value. When it did not decode, operationFailed tells the operator why, naming
// `what` (the method whose answer it was, or the event stream), and there is none.
template <typename T>
std::optional<T> readOrReport(VelkorCore& core, const QString& what, Decoded<T> decoded) {
    if (decoded) return std::move(*decoded);
    emit core.operationFailed(what, QStringLiteral("unreadable answer: ") + qt(decoded.error().message));
    return std::nullopt;
}
inline constexpr const char* kEventStream = "event stream";

// Compact JSON text, invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);
std::string utf8(const QString& text);
QString qt(const std::string& text);
QString nowIso();

}  // namespace velkor::ui
