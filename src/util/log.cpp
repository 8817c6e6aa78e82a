/*
 * Sends each record to spdlog and then copies it to every LogCapture registered at that moment.
 * Captures join a shared list on construction and leave it on destruction. Two locks are involved,
 * and where both are needed the list's is taken before the capture's own.
 */
#include "util/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace velkor::util {

struct LogCapture::Impl {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

namespace {
// Logging lives as long as the process: tasks still running on the shared executor's threads may
// log while static objects are destroyed at exit, so nothing here is ever destroyed.
std::mutex& captures_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<LogCapture*>& captures() {
    static auto* list = new std::vector<LogCapture*>;
    return *list;
}
spdlog::logger& logger() {
    // Holds the logger that is spdlog's default at first use; replacing the default later does not
    // change it.
    static auto* held = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
    return **held;
}
}  // namespace

void log(LogLevel level, std::string_view target, std::string_view message) {
    switch (level) {
        case LogLevel::Info: logger().info("[{}] {}", target, message); break;
        case LogLevel::Warn: logger().warn("[{}] {}", target, message); break;
        case LogLevel::Error: logger().error("[{}] {}", target, message); break;
    }
    std::lock_guard lock(captures_mutex());
    if (captures().empty()) return;
    const LogRecord record{level, std::string(target), std::string(message)};
    // The list lock is held through the loop, so a capture's destructor has to wait and cannot
    // free its storage during add.
    for (auto* capture : captures()) capture->add(record);
}

LogCapture::LogCapture() : impl_(new Impl) {
    std::lock_guard lock(captures_mutex());
    captures().push_back(this);
}

LogCapture::~LogCapture() {
    {
        std::lock_guard lock(captures_mutex());
        std::erase(captures(), this);
    }
    delete impl_;
}

void LogCapture::add(const LogRecord& record) {
    std::lock_guard lock(impl_->mutex);
    impl_->records.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::vector<LogRecord> LogCapture::find(LogLevel level, std::string_view text) const {
    std::vector<LogRecord> out;
    // Searches a copy, so the capture's lock is not held meanwhile; an empty text matches every
    // record of the level.
    for (auto& r : records())
        if (r.level == level && r.message.find(text) != std::string::npos) out.push_back(r);
    return out;
}

}  // namespace velkor::util
