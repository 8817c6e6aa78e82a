#include "schedule/models.hpp"

namespace velkor::schedule {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;  // not UTF-8: not white space
        }
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cb & 0x3F);
        }
        if (!is_white_space(cp)) return false;
        i += len;
    }
    return true;
}

ScheduleResult<void> CalendarEvent::validate() const {
    if (is_blank(title)) return std::unexpected(ScheduleError::validation("Empty event title"));
    if (end_at < start_at)
        return std::unexpected(ScheduleError::validation("Event end_at before start_at (negative duration)"));
    return {};
}

ScheduleResult<void> ScheduleBlock::validate() const {
    if (end_at < start_at)
        return std::unexpected(ScheduleError::validation("Block end_at before start_at (negative duration)"));
    return {};
}

ScheduleResult<void> Task::validate() const {
    if (is_blank(title)) return std::unexpected(ScheduleError::validation("Empty task title"));
    if (estimated_minutes && *estimated_minutes < 0)
        return std::unexpected(ScheduleError::validation("Negative estimated_minutes"));
    if (completed_minutes < 0) return std::unexpected(ScheduleError::validation("Negative completed_minutes"));
    return {};
}

}  // namespace velkor::schedule
