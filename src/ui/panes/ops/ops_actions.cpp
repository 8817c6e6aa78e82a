#include "ui/panes/ops/ops_actions.hpp"

#include <QPointer>

namespace velkor::ui::ops {

std::optional<nlohmann::json> resultOf(const std::string& replyText) {
    auto v = nlohmann::json::parse(replyText, nullptr, false);
    if (!v.is_object() || v.contains("error")) return std::nullopt;
    auto it = v.find("result");
    if (it == v.end()) return std::nullopt;
    return *it;
}

namespace {
// The turn finished (its answer is recorded with a final status) before its acknowledgement came.
bool alreadyEnded(const VelkorCore& core, const QString& track, const std::string& turnId) {
    for (const auto& t : core.conversationsByTrack().value(track))
        if (t.turnId == turnId && t.role != "user" && t.status != "streaming") return true;
    return false;
}
}  // namespace

void transmitWithOutcome(VelkorCore* core, const TransmitArgs& args, std::function<void(bool)> done) {
    const QString track = core->focusedTrackId();
    std::optional<QString> trackVendor;
    for (const auto& t : core->tracks())
        if (QString::fromStdString(t.trackId) == track) trackVendor = QString::fromStdString(t.vendorId);
    const auto params = transmitParams(args, track, trackVendor);
    const std::string prompt = args.prompt.toStdString();
    QPointer<VelkorCore> guard(core);
    core->sendRpc(QStringLiteral("velkor.llm.send"), QString::fromStdString(paramsText(params)),
                  [guard, track, prompt, done](const QString& replyText) {
                      auto result = resultOf(replyText.toStdString());
                      const bool ok = result && result->is_object() && result->contains("turn_id") &&
                                      (*result)["turn_id"].is_string();
                      if (ok && guard) {
                          VelkorCore& c = *guard;
                          const std::string turnId = (*result)["turn_id"].get<std::string>();
                          if (!alreadyEnded(c, track, turnId)) c.setActiveTurnId(QString::fromStdString(turnId));
                          ConversationTurn own;
                          own.turnId = "user-" + turnId;
                          own.role = "user";
                          own.status = "complete";
                          own.content = prompt;
                          own.createdTs = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
                          auto byTrack = c.conversationsByTrack();
                          byTrack[track].push_back(own);
                          c.setConversationsByTrack(byTrack);
                          if (c.focusedTrackId() == track) c.setConversationTurns(byTrack[track]);
                      }
                      if (done) done(ok);
                  });
}

}  // namespace velkor::ui::ops
