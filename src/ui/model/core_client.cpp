#include "ui/model/core_client.hpp"

#include "ui/model/model_internal.hpp"

#include <QUuid>

#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>

namespace velkor::ui {

using nlohmann::json;

namespace {
constexpr int kConnectAttempts = 10;
constexpr const char* kNotReadyReply = "daemon not started";

// The reply text of a call that threw instead of answering.
std::string failedReply(const std::string& why) {
    return compact(json{{"jsonrpc", "2.0"}, {"error", {{"code", -32603}, {"message", why}}}, {"id", nullptr}});
}
}  // namespace

QThreadPool& callPool() {
    // Deliberately never destroyed: its threads may still wait in the core when the process ends.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(8);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

RpcReply RpcReply::read(std::string text) {
    RpcReply reply;
    reply.text = std::move(text);
    if (reply.text.empty()) {
        reply.failure = QStringLiteral("no reply from the core");
        return reply;
    }
    json value = json::parse(reply.text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        reply.failure = QStringLiteral("unreadable reply from the core");
        return reply;
    }
    if (auto err = value.find("error"); err != value.end()) {
        if (err->is_object()) {
            auto msg = err->find("message");
            if (msg != err->end() && msg->is_string()) {
                reply.errorMessage = msg->get<std::string>();
                if (!reply.errorMessage->empty()) reply.failure = qt(*reply.errorMessage);
            }
        }
        if (!reply.failure) reply.failure = qt(compact(*err));
    }
    if (auto it = value.find("result"); it != value.end()) {
        reply.result = std::move(*it);
    } else if (!reply.failure) {
        reply.failure = QStringLiteral("reply without a result");
    }
    return reply;
}

CoreClient::CoreClient(VelkorCore& model, std::shared_ptr<BridgeApi> bridge)
    : bridge_(std::move(bridge)), life_(std::make_shared<Life>()) {
    life_->core = &model;
}

CoreClient::~CoreClient() { detach(); }

void CoreClient::detach() {
    stopEventLoop();
    std::lock_guard lock(life_->mutex);
    life_->core = nullptr;
}

// --- Sender ----------------------------------------------------------------------------------------

std::string CoreClient::newRequestId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::string CoreClient::buildRpcRequest(const std::string& method, const std::string& paramsJson,
                                        const std::string& id) {
    // The method name goes in as a JSON string (escaped); the names in use need no escaping, so
    // they appear unchanged.
    const json name = method;
    std::string out;
    out.reserve(80 + method.size() + paramsJson.size());
    out += "{\n    \"jsonrpc\": \"2.0\",\n    \"method\": ";
    out += compact(name);
    out += ",\n    \"params\": ";
    out += paramsJson;
    out += ",\n    \"id\": \"";
    out += id;
    out += "\"\n}";
    return out;
}

std::string CoreClient::sendRpcBlocking(BridgeApi& bridge, const std::string& method, const std::string& paramsJson) {
    return bridge.dispatchRpc(buildRpcRequest(method, paramsJson, newRequestId()));
}

RpcReply CoreClient::send(BridgeApi& bridge, const std::string& method, const std::string& paramsJson) {
    std::string text;
    try {
        text = sendRpcBlocking(bridge, method, paramsJson);
    } catch (const std::exception& e) {
        text = failedReply(e.what());
    }
    return RpcReply::read(std::move(text));
}

// --- Connection ------------------------------------------------------------------------------------

void CoreClient::connect(ConnectRequest request, std::function<void(VelkorCore&, ConnectOutcome)> done) {
    auto bridge = bridge_;
    run(
        [bridge, request = std::move(request)]() {
            ConnectOutcome out;
            out.started = bridge->startDaemonAsync(request.port, request.dbPath);
            for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
                std::string reply = bridge->bridgeConnect(request.watermark);
                if (reply.starts_with(kFailedPrefix)) {
                    out.failure = std::move(reply);
                    return out;
                }
                if (reply != kNotReadyReply) {
                    json value = json::parse(reply, nullptr, false);
                    if (!value.is_discarded() && value.is_object()) {
                        out.snapshot = std::move(value);
                        return out;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(request.retryPauseMs));
            }
            return out;
        },
        [done = std::move(done)](VelkorCore& core, ConnectOutcome out) {
            if (done) done(core, std::move(out));
        });
}

// --- Event stream ----------------------------------------------------------------------------------

bool CoreClient::isEventLoopRunning() const { return eventLoopTask_ && !eventLoopTask_->load(); }

void CoreClient::stopEventLoop() {
    if (eventLoopTask_) eventLoopTask_->store(true);
}

// The loop pulls on its own thread and hands each decoded event to the model's thread, waiting
// for the reducer before it pulls again.
void CoreClient::startEventLoop() {
    stopEventLoop();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    eventLoopTask_ = cancelled;
    auto life = life_;
    auto bridge = bridge_;
    std::thread([life, bridge, cancelled]() {
        // Named, so that a profile (or the burst bench) tells it from the core's threads.
        pthread_setname_np(pthread_self(), "velkor-events");
        while (!cancelled->load()) {
            std::string text = bridge->bridgeNextEvent();
            auto payload = decodeHarnessEvent(text);
            if (!payload) {
                // Told to the operator; the loop goes on with the next event.
                ++life->busy;
                life->post([error = std::move(payload.error())](VelkorCore& core) mutable {
                    (void)readOrReport(core, QString::fromLatin1(kEventStream), Decoded<int>(std::unexpected(std::move(error))));
                });
                continue;
            }
            const bool down = payload->kind == "BridgeDown";
            auto applied = std::make_shared<std::promise<void>>();
            std::future<void> wait = applied->get_future();
            ++life->busy;
            {
                std::lock_guard lock(life->mutex);
                if (life->core == nullptr) {
                    --life->busy;
                    return;
                }
            }
            life->post([payload = std::move(*payload), text = std::move(text), down, applied, cancelled](VelkorCore& core) {
                core.handleHarnessEvent(payload, text);
                if (down) {
                    cancelled->store(true);
                    core.onBridgeDown(payload.reason);
                }
                applied->set_value();
            });
            // The model may go away with the event unapplied; never wait for it then.
            while (wait.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
                std::lock_guard lock(life->mutex);
                if (life->core == nullptr) return;
            }
            if (down) {
                cancelled->store(true);
                return;
            }
        }
    }).detach();
}

}  // namespace velkor::ui
