// The one send the console needs to see the outcome of: a transmit whose failure gives the prompt
// back. Everything else the panes do goes through the model's own operations.
#pragma once

#include "ui/model/model.hpp"
#include "ui/panes/ops/ops_logic.hpp"

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velkor::ui::ops {

// The reply's "result" member when it is a success reply.
std::optional<nlohmann::json> resultOf(const std::string& replyText);

// Sends "velkor.llm.send" for the focused track and, on an acknowledgement carrying a turn id,
// marks the turn active (unless it already finished) and records the operator's own turn.
// `done(true)` after an acknowledgement, `done(false)` when the send failed or was refused.
void transmitWithOutcome(VelkorCore* core, const TransmitArgs& args, std::function<void(bool)> done);

}  // namespace velkor::ui::ops
