#include "ui/model/core_client.hpp"

#include "ui/model/model_internal.hpp"

#include <QUuid>

#include <chrono>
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

QThreadPool& eventPool() {
    // Deliberately never destroyed, as callPool: a pull may wait in the core when the process ends.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setObjectName(QStringLiteral("velkor-events"));
        // One thread per connected model at most (the application has one; tests have a few).
        p->setMaxThreadCount(16);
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
            // A refusal that gives its reason (-32002 "budget": "muted" or "budget") is told by it.
            if (auto data = err->find("data"); data != err->end() && data->is_object()) {
                auto why = data->find("reason");
                if (why != data->end() && why->is_string() && !why->get_ref<const std::string&>().empty())
                    reply.failure = qt(why->get<std::string>());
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
    : bridge_(std::move(bridge)), life_(std::make_shared<Life>()), relay_(std::make_unique<EventRelay>()) {
    static const int registered = qRegisterMetaType<PulledEvent>();
    (void)registered;
    life_->core = &model;
    relay_->moveToThread(model.thread());
    QObject::connect(relay_.get(), &EventRelay::pulled, relay_.get(),
                     [this](PulledEvent pulled) { onPulled(std::move(pulled)); }, Qt::QueuedConnection);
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

bool CoreClient::isEventLoopRunning() const { return loopRunning_; }

void CoreClient::stopEventLoop() { loopRunning_ = false; }

void CoreClient::startEventLoop() {
    loop_ += 1;
    loopRunning_ = true;
    pull(loop_);
}

void CoreClient::pull(std::uint64_t loop) {
    auto life = life_;
    auto bridge = bridge_;
    EventRelay* relay = relay_.get();
    eventPool().start(QRunnable::create([life, bridge, relay, loop] {
        for (;;) {
            PulledEvent pulled{loop, decodeUiEvent(bridge->bridgeNextEvent())};
            const bool readable = pulled.event.has_value();
            {
                // The relay lives as long as the model: it is emitted on only while the model is there.
                std::lock_guard lock(life->mutex);
                if (life->core == nullptr) return;
                ++life->busy;
                emit relay->pulled(std::move(pulled));
            }
            // An unreadable event is told to the operator and the loop goes on with the next one;
            // a readable one is applied first.
            if (readable) return;
        }
    }));
}

void CoreClient::onPulled(PulledEvent pulled) {
    VelkorCore* core = nullptr;
    {
        std::lock_guard lock(life_->mutex);
        core = life_->core;
    }
    if (core != nullptr) {
        if (!pulled.event) {
            (void)readOrReport(*core, QString::fromLatin1(kEventStream), Decoded<int>(std::unexpected(pulled.event.error())));
        } else {
            core->applyEvent(*pulled.event);
            const bool current = pulled.loop == loop_;
            if (pulled.event->isBridgeDown()) {
                // The end of a loop that a newer connect replaced says nothing of the newer one.
                if (current) {
                    loopRunning_ = false;
                    core->onBridgeDown(std::get<events::BridgeDown>(pulled.event->body).reason);
                }
            } else if (current && loopRunning_) {
                pull(loop_);
            }
        }
    }
    --life_->busy;
}

}  // namespace velkor::ui
