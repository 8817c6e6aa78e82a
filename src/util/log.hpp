#pragma once
// Logging facade: information, warning and error records, each with a target (the emitting
// module's path or a named channel). Records go to spdlog's default logger.
//
// Targets have one form: "velkor_<crate>" or "velkor_<crate>::<module>", the crate being the
// component the code belongs to (velkor_paths, velkor_audit, velkor_bridge for the vault,
// velkor_server for events, velkor_util for these helpers), each file naming its target once in
// a constant kLogTarget.

#include <string>
#include <string_view>
#include <vector>

namespace velkor::util {

enum class LogLevel { Info, Warn, Error };

struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
};

void log(LogLevel level, std::string_view target, std::string_view message);
inline void log_info(std::string_view target, std::string_view message) { log(LogLevel::Info, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::Warn, target, message); }
inline void log_error(std::string_view target, std::string_view message) { log(LogLevel::Error, target, message); }

// Collects every record logged while it is alive (from any thread); meant for tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<LogRecord> records() const;
    // Records of one level whose message contains the given text.
    [[nodiscard]] std::vector<LogRecord> find(LogLevel level, std::string_view text) const;

private:
    friend void log(LogLevel, std::string_view, std::string_view);
    void add(const LogRecord& record);
    struct Impl;
    Impl* impl_;
};

}  // namespace velkor::util
