// Helpers shared by the model's source files; not part of its interface.
#pragma once

#include "ui/model/model.hpp"

#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

#include <future>
#include <mutex>
#include <thread>

namespace velkor::ui {

QString qt(const std::string& text);

struct VelkorCore::Life {
    std::mutex mutex;
    VelkorCore* core = nullptr;  // null once the model is gone
    std::atomic<int> busy{0};

    // Runs fn on the model's thread if the model still exists.
    template <typename Fn>
    void post(Fn fn) {
        std::lock_guard lock(mutex);
        if (core == nullptr) {
            --busy;
            return;
        }
        VelkorCore* target = core;
        QMetaObject::invokeMethod(
            target,
            [target, fn = std::move(fn), this]() mutable {
                fn(*target);
                --busy;
            },
            Qt::QueuedConnection);
    }
};

// The threads that wait for the core's replies: a bounded pool shared by every model, never
// waited for at exit (a call the core never answers must not hold the application open).
QThreadPool& callPool();

// Runs work() on a pool thread, then apply(model, result) on the model's thread.
template <typename Work, typename Apply>
void VelkorCore::background(Work work, Apply apply) {
    auto life = life_;
    ++life->busy;
    callPool().start(QRunnable::create([life, work = std::move(work), apply = std::move(apply)]() mutable {
        auto result = work();
        life->post([life, apply = std::move(apply), result = std::move(result)](VelkorCore& core) mutable {
            apply(core, std::move(result));
        });
    }));
}

// The reply text of a call that threw instead of answering.
std::string failedReply(const std::string& why);

// Sends one JSON-RPC call in the background; a failed reply is reported by operationFailed before
// apply(model, reply) reads it.
template <typename Apply>
void VelkorCore::rpc(std::string method, std::string paramsJson, Apply apply) {
    auto bridge = bridge_;
    background(
        [bridge, method, p = std::move(paramsJson)] {
            try {
                return sendRpcBlocking(*bridge, method, p);
            } catch (const std::exception& e) {
                return failedReply(e.what());
            }
        },
        [method, apply = std::move(apply)](VelkorCore& core, std::string reply) mutable {
            if (auto why = replyFailure(reply)) emit core.operationFailed(qt(method), *why);
            apply(core, std::move(reply));
        });
}

// The decoded value. When it did not decode, operationFailed tells the operator why, naming
// `what` (the method whose answer it was, or the event stream), and there is none.
template <typename T>
std::optional<T> readOrReport(VelkorCore& core, const QString& what, Decoded<T> decoded) {
    if (decoded) return std::move(*decoded);
    emit core.operationFailed(what, QStringLiteral("unreadable answer: ") + qt(decoded.error().message));
    return std::nullopt;
}
inline constexpr const char* kEventStream = "event stream";

// Changes a published field in place: announce, change, report.
template <typename Field, typename Fn>
void VelkorCore::mutate(Field& field, void (VelkorCore::*changed)(), Fn fn) {
    emit objectWillChange();
    fn(field);
    emit(this->*changed)();
}

// Drops the rows older than the conversation window; the turn ids of the answers dropped.
QList<QString> dropRowsBeyondWindow(TurnList& rows);

// The "result" member of a reply, when the reply is a JSON object that has one.
std::optional<nlohmann::json> replyResult(const std::string& reply);
// Compact JSON text, invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);
std::string utf8(const QString& text);
QString qt(const std::string& text);
QString nowIso();

}  // namespace velkor::ui
