// The model's traffic with the core: the JSON-RPC sender, the connection attempts and the event
// stream. Calls wait for the core on a bounded pool (never waited for at exit). The stream is
// pulled one event at a time on a thread of a second pool, decoded there once (UiEvent) and handed
// to the model's thread by a queued signal; the next pull starts once the reducer has applied it.
// Everything they bring back reaches the model on the model's thread, and nothing reaches a model
// that is gone.
//
// Owned by the model; its public side is for the model's own source files.
#pragma once

#include "ui/model/bridge_api.hpp"
#include "ui/model/model.hpp"
#include "ui/model/ui_event.hpp"

#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkor::ui {

// One call's answer, read once on the thread that waited for it.
struct RpcReply {
    // The "result" member, when the reply is an object that has one.
    std::optional<nlohmann::json> result;
    // Why the call did not go through (an "error" reply: its data.reason when it gives one, else
    // its message; no reply, an unreadable one, no result); none when it did. The client has
    // reported it by operationFailed before the operation sees it.
    std::optional<QString> failure;
    // The error's "message", when the core sent one as a string.
    std::optional<std::string> errorMessage;
    // The reply as the core sent it.
    std::string text;

    static RpcReply read(std::string text);
};

// The threads that wait for the core's replies: a bounded pool shared by every model, never
// waited for at exit (a call the core never answers must not hold the application open).
QThreadPool& callPool();
// The threads that wait for the next event of a model's stream (one at a time per model, up to 16
// models), never waited for at exit as callPool's.
QThreadPool& eventPool();

// One event pulled and decoded by an event loop, on its way to the model's thread.
struct PulledEvent {
    std::uint64_t loop = 0;
    Decoded<UiEvent> event = std::unexpected(DecodeError{});
};

// Carries pulled events from the event pool to the model's thread: its signal, emitted on a pool
// thread, reaches the model queued. Lives on the model's thread.
class EventRelay : public QObject {
    Q_OBJECT
signals:
    void pulled(velkor::ui::PulledEvent event);
};

class CoreClient {
public:
    // Begins the connect answer and the BridgeDown reason of a daemon whose start-up failed; the
    // rest says why.
    static constexpr const char* kFailedPrefix = "daemon failed: ";

    // Who may post back to the model from background threads; outlives the model.
    struct Life {
        std::mutex mutex;
        VelkorCore* core = nullptr;  // null once the model is gone
        std::atomic<int> busy{0};

        // Runs fn on the model's thread if the model still exists.
        template <typename Fn>
        void post(Fn fn);
    };

    struct ConnectRequest {
        std::uint64_t watermark = 0;
        int retryPauseMs = 0;
    };
    struct ConnectOutcome {
        std::optional<nlohmann::json> snapshot;
        std::optional<std::string> failure;  // the start-up failed: no use asking again
    };

    CoreClient(VelkorCore& model, std::shared_ptr<BridgeApi> bridge);
    ~CoreClient();
    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    // The request text: six lines, members jsonrpc, method, params (the text unchanged), id.
    static std::string buildRpcRequest(const std::string& method, const std::string& paramsJson,
                                       const std::string& id);
    // A fresh upper-case UUID v4.
    static std::string newRequestId();
    // Sends on the calling thread (never the main thread) and returns the reply text.
    static std::string sendRpcBlocking(BridgeApi& bridge, const std::string& method, const std::string& paramsJson);
    // Sends on the calling thread and reads the reply; a call that throws is a failed reply.
    static RpcReply send(BridgeApi& bridge, const std::string& method, const std::string& paramsJson);

    // Sends one call in the background; on the model's thread a failure is reported by
    // operationFailed, then apply(model, reply) runs.
    template <typename Apply>
    void call(std::string method, std::string paramsJson, Apply apply);
    // Runs work() on a pool thread, then apply(model, result) on the model's thread.
    template <typename Work, typename Apply>
    void run(Work work, Apply apply);

    // Asks the bridge for its snapshot until it answers, gives up or the daemon's start-up
    // failed; done(model, outcome) on the model's thread.
    void connect(ConnectRequest request, std::function<void(VelkorCore&, ConnectOutcome)> done);

    // Pulls events until BridgeDown or stopEventLoop: each is handed to the model's reducer (an
    // unreadable one is reported instead), and the next is pulled once the reducer has run. An
    // event pulled when the loop was stopped meanwhile is still applied; no other is pulled.
    void startEventLoop();
    void stopEventLoop();
    bool isEventLoopRunning() const;

    // Stops the loop and lets go of the model: nothing is posted to it any more.
    void detach();

    // Calls and events started and not yet applied.
    int busy() const { return life_->busy.load(); }

private:
    // Pulls the loop's next event on the event pool (and, past unreadable ones, the next after).
    void pull(std::uint64_t loop);
    // On the model's thread: the pulled event applied, then the next pull.
    void onPulled(PulledEvent pulled);

    std::shared_ptr<BridgeApi> bridge_;
    std::shared_ptr<Life> life_;
    std::unique_ptr<EventRelay> relay_;
    // The running loop (0: none), counted up by every start; read and written on the model's thread.
    std::uint64_t loop_ = 0;
    bool loopRunning_ = false;
};

template <typename Fn>
void CoreClient::Life::post(Fn fn) {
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

template <typename Work, typename Apply>
void CoreClient::run(Work work, Apply apply) {
    auto life = life_;
    ++life->busy;
    callPool().start(QRunnable::create([life, work = std::move(work), apply = std::move(apply)]() mutable {
        auto result = work();
        life->post([life, apply = std::move(apply), result = std::move(result)](VelkorCore& core) mutable {
            apply(core, std::move(result));
        });
    }));
}

template <typename Apply>
void CoreClient::call(std::string method, std::string paramsJson, Apply apply) {
    auto bridge = bridge_;
    run([bridge, method, p = std::move(paramsJson)] { return send(*bridge, method, p); },
        [method, apply = std::move(apply)](VelkorCore& core, RpcReply reply) mutable {
            if (reply.failure) emit core.operationFailed(QString::fromStdString(method), *reply.failure);
            apply(core, std::move(reply));
        });
}

}  // namespace velkor::ui

Q_DECLARE_METATYPE(velkor::ui::PulledEvent)
