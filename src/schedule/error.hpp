#pragma once
// ScheduleError: the one failure type of every planner operation.

#include "util/error.hpp"

#include <expected>
#include <string>

namespace velkor::schedule {

class ScheduleError {
public:
    enum class Kind { Validation, NotFound, Database, Internal, CalendarSync };

    static ScheduleError validation(std::string text) { return {Kind::Validation, std::move(text), {}}; }
    static ScheduleError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}}; }
    // Wraps an error of the SQLite layer.
    static ScheduleError database(util::Error cause) { return {Kind::Database, {}, std::move(cause)}; }
    // Wraps a general error value; only its top message is shown.
    static ScheduleError internal(util::Error cause) { return {Kind::Internal, {}, std::move(cause)}; }
    static ScheduleError calendar_sync(std::string text) { return {Kind::CalendarSync, std::move(text), {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The text carried by the error: the given text for the text kinds, the wrapped error's top
    // message for the database and internal kinds.
    [[nodiscard]] const std::string& text() const noexcept {
        return (kind_ == Kind::Database || kind_ == Kind::Internal) ? cause_.message() : text_;
    }
    // "validation error: ...", "not found: ...", "database error: ...", "internal error: ...",
    // "calendar sync error: ...".
    [[nodiscard]] std::string message() const;
    // The wrapped error for the database and internal kinds; nothing for the others.
    [[nodiscard]] const util::Error* cause() const noexcept {
        return (kind_ == Kind::Database || kind_ == Kind::Internal) ? &cause_ : nullptr;
    }

private:
    ScheduleError(Kind kind, std::string text, util::Error cause)
        : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string text_;
    util::Error cause_;
};

template <typename T>
using ScheduleResult = std::expected<T, ScheduleError>;

}  // namespace velkor::schedule
