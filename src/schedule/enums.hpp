#pragma once
// The planner's enumerations. Each member has one lower-case text, used both in JSON and in
// schedule.db; members are ordered by declaration (priority order matters to the planner).

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::schedule {

enum class ProjectStatus { Active, Paused, Archived };
enum class CalendarProvider { Google, Outlook };
enum class ConnectionStatus { Pending, Active, Error };
enum class TaskStatus { Todo, InProgress, Blocked, Done, Canceled };
enum class TaskPriority { Critical, High, Medium, Low };
enum class BlockType { Meeting, FocusedWork, Admin, Buffer, Break, Personal };
enum class BlockStatus { Planned, Active, Done, Skipped, Canceled };
enum class ProposalStatus { Pending, Accepted, Rejected };
enum class MutationType { CreateBlock };
enum class TargetType { ScheduleBlock };

template <typename E>
struct EnumTexts;

#define VELKOR_SCHEDULE_ENUM_TEXTS(E, ...)                                   \
    template <>                                                              \
    struct EnumTexts<E> {                                                    \
        static constexpr std::array texts = std::to_array<std::string_view>({__VA_ARGS__}); \
    };

VELKOR_SCHEDULE_ENUM_TEXTS(ProjectStatus, "active", "paused", "archived")
VELKOR_SCHEDULE_ENUM_TEXTS(CalendarProvider, "google", "outlook")
VELKOR_SCHEDULE_ENUM_TEXTS(ConnectionStatus, "pending", "active", "error")
VELKOR_SCHEDULE_ENUM_TEXTS(TaskStatus, "todo", "in_progress", "blocked", "done", "canceled")
VELKOR_SCHEDULE_ENUM_TEXTS(TaskPriority, "critical", "high", "medium", "low")
VELKOR_SCHEDULE_ENUM_TEXTS(BlockType, "meeting", "focused_work", "admin", "buffer", "break", "personal")
VELKOR_SCHEDULE_ENUM_TEXTS(BlockStatus, "planned", "active", "done", "skipped", "canceled")
VELKOR_SCHEDULE_ENUM_TEXTS(ProposalStatus, "pending", "accepted", "rejected")
VELKOR_SCHEDULE_ENUM_TEXTS(MutationType, "create_block")
VELKOR_SCHEDULE_ENUM_TEXTS(TargetType, "schedule_block")

#undef VELKOR_SCHEDULE_ENUM_TEXTS

template <typename E>
concept ScheduleEnum = requires { EnumTexts<E>::texts; };

// The member's one text.
template <ScheduleEnum E>
constexpr std::string_view to_text(E value) {
    return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

// "unknown variant `X`, expected ..." in the form a JSON reader reports an unknown member.
std::string unknown_variant_message(std::string_view text, const std::string_view* names, std::size_t count);

// The member whose text equals the whole text, case included; nothing is trimmed.
template <ScheduleEnum E>
std::expected<E, std::string> parse_enum(std::string_view text) {
    const auto& names = EnumTexts<E>::texts;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::unexpected(unknown_variant_message(text, names.data(), names.size()));
}

// The member named by the text, or the given fallback when it names none.
template <ScheduleEnum E>
E parse_enum_or(std::string_view text, E fallback) {
    auto parsed = parse_enum<E>(text);
    return parsed ? *parsed : fallback;
}

}  // namespace velkor::schedule
