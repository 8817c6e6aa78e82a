// Helpers shared by the model's source files; not part of its interface.
#pragma once

#include "ui/model/model.hpp"

#include <QMetaObject>

#include <future>
#include <mutex>
#include <thread>

namespace velkor::ui {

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

// Runs work() on a background thread, then apply(model, result) on the model's thread.
template <typename Work, typename Apply>
void VelkorCore::background(Work work, Apply apply) {
    auto life = life_;
    ++life->busy;
    std::thread([life, work = std::move(work), apply = std::move(apply)]() mutable {
        auto result = work();
        life->post([life, apply = std::move(apply), result = std::move(result)](VelkorCore& core) mutable {
            apply(core, std::move(result));
        });
    }).detach();
}

// Changes a published field in place: announce, change, report.
template <typename Field, typename Fn>
void VelkorCore::mutate(Field& field, void (VelkorCore::*changed)(), Fn fn) {
    emit objectWillChange();
    fn(field);
    emit(this->*changed)();
}

// The "result" member of a reply, when the reply is a JSON object that has one.
std::optional<nlohmann::json> replyResult(const std::string& reply);
// Compact JSON text, invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);
std::string utf8(const QString& text);
QString qt(const std::string& text);
QString nowIso();

}  // namespace velkor::ui
