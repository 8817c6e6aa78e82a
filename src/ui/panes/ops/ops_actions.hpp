// Reading the replies of the few sends whose answer a pane looks at itself.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velkor::ui::ops {

// The reply's "result" member when it is a success reply.
std::optional<nlohmann::json> resultOf(const std::string& replyText);

}  // namespace velkor::ui::ops
