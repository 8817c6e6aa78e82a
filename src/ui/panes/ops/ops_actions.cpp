#include "ui/panes/ops/ops_actions.hpp"

namespace velkor::ui::ops {

std::optional<nlohmann::json> resultOf(const std::string& replyText) {
    auto v = nlohmann::json::parse(replyText, nullptr, false);
    if (!v.is_object() || v.contains("error")) return std::nullopt;
    auto it = v.find("result");
    if (it == v.end()) return std::nullopt;
    return *it;
}

}  // namespace velkor::ui::ops
