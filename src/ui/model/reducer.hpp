// The event reducer: how the model follows the core's event stream. Every event is logged, moves
// the watermark and stamps the autosave time (when its kind does); then the handler of its kind
// runs, one per kind, each touching only the stores its kind is about. A kind without a handler
// (one the interface does not know) is logged only. Runs on the model's thread, one event at a
// time, in the stream's order.
#pragma once

#include "ui/model/ui_event.hpp"

#include <QString>

namespace velkor::ui {

class VelkorCore;
class SessionStore;
class TurnStreamStore;
class ConversationStore;
class TrackStore;
class MixerStore;
class TriggerStore;
class ConnectorStore;
class AtlasStore;

class Reducer {
public:
    explicit Reducer(VelkorCore& core);

    void apply(const UiEvent& event);

    void operator()(const events::Other&) {}
    void operator()(const events::TurnStarted& e);
    void operator()(const events::TextDelta& e);
    void operator()(const events::ReasoningDelta& e);
    void operator()(const events::TurnSnapshot& e);
    void operator()(const events::TurnCompleted& e);
    void operator()(const events::TurnAborted& e);
    void operator()(const events::TurnEndDelayed& e);
    void operator()(const events::ToolUse& e);
    void operator()(const events::ToolResult& e);
    void operator()(const events::ToolExecRejected&) {}
    void operator()(const events::WireAppended& e);
    void operator()(const events::TrackChanged& e);
    void operator()(const events::PresetsChanged& e);
    void operator()(const events::BudgetChanged& e);
    void operator()(const events::SendRejected& e);
    void operator()(const events::AutonomyChanged& e);
    void operator()(const events::TriggerFired& e);
    void operator()(const events::TriggerSkipped& e);
    void operator()(const events::TaskMutated& e);
    void operator()(const events::AtlasChanged& e);
    void operator()(const events::ConnectorHealth& e);
    // The loop itself ends on BridgeDown (see CoreClient); the model hears of it from there.
    void operator()(const events::BridgeDown&) {}

private:
    bool isFocused(const QString& trackId) const;
    // A turn of no known track is on no console.
    bool isFocused(const std::optional<QString>& trackId) const { return trackId && isFocused(*trackId); }
    // An answer's row, stamped with the time the core recorded for its turn.
    ConversationTurn assistantRow(const std::string& turnId, std::string content, std::optional<std::string> reasoning,
                                  const char* status, const std::optional<std::string>& eventTs) const;
    // The row that ends a turn (its text and reasoning, or the console's when it has none),
    // recorded on the turn's track; finish(row) adds what the ending's kind carries.
    template <typename Finish>
    void recordEnding(const std::string& turnId, const std::optional<std::string>& ts,
                      const std::optional<std::string>& content, const std::optional<std::string>& reasoning,
                      const char* status, Finish finish);
    // Reports a nested record of the event that did not read; its value when it did.
    template <typename T>
    std::optional<T> readOrReport(const Decoded<T>& decoded);

    VelkorCore& core_;
    SessionStore& session_;
    TurnStreamStore& stream_;
    ConversationStore& conversations_;
    TrackStore& tracks_;
    MixerStore& mixer_;
    TriggerStore& triggers_;
    ConnectorStore& connectors_;
    AtlasStore& atlas_;
};

}  // namespace velkor::ui
