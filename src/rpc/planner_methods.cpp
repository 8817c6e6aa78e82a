/*
 * Answers the day planner's requests by turning JSON parameters into schedule types and handing
 * them to the schedule service. Parameters are checked before the service is fetched, so a refused
 * request never reaches it. A bad parameter becomes an invalid-params error, while a service that
 * can't be had or that fails becomes an internal one. The calls that change something emit a
 * TaskMutated event after the service has succeeded and reply with a bare ack, so the new data
 * travels in the event; only the day query returns its result directly.
 */
#include "rpc/planner_methods.hpp"

#include "util/text.hpp"
#include "util/uuid.hpp"

#include <utf8proc.h>

#include <limits>

namespace velkor::rpc {

namespace {

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";

// Reads between `min` and `max` decimal digits at `pos`, as the "%Y-%m-%d" pattern's numbers are read.
std::expected<int, std::string_view> read_number(std::string_view text, std::size_t& pos, std::size_t min,
                                                 std::size_t max) {
    // The callers ask for at most four digits, so the value stays at or below 9999 and can't
    // overflow an int.
    int value = 0;
    std::size_t n = 0;
    while (n < max && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos++] - '0');
        ++n;
    }
    // Too few digits has two causes, told apart by where reading stopped: "202" as a year runs out
    // of text and is too short, while "20x4" stops at the x and is invalid.
    if (n < min) return std::unexpected(pos >= text.size() ? kTooShort : kInvalid);
    return value;
}

std::expected<void, std::string_view> read_hyphen(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::unexpected(kTooShort);
    if (text[pos] != '-') return std::unexpected(kInvalid);
    ++pos;
    return {};
}

// Passes the service's own message on to the client as an internal error.
MethodResult service_failure(const schedule::ScheduleError& error) {
    return std::unexpected(RpcError::internal(error.message()));
}


// A missing or non-text day_iso is read as empty text, which fails at the first digit, so the
// client sees "Invalid date format: premature end of input".
std::expected<schedule::Date, RpcError> day_param(const Json& params) {
    auto day = parse_day_iso(params::text_or(params, "day_iso", ""));
    if (!day) return std::unexpected(RpcError::invalid_params("Invalid date format: " + day.error()));
    return *day;
}

}  // namespace

// Works left to right with one shared position, and the first failure decides the error.
// "2024-1-5" moves pos from 0 to 4, 5, 6, 7 and 8, which is the end of the text.
std::expected<schedule::Date, std::string> parse_day_iso(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    const auto y = read_number(text, pos, 4, 4);
    if (!y) return std::unexpected(std::string(y.error()));
    if (auto h = read_hyphen(text, pos); !h) return std::unexpected(std::string(h.error()));
    const auto m = read_number(text, pos, 1, 2);
    if (!m) return std::unexpected(std::string(m.error()));
    // Checked before the next hyphen is read, so "2024-13" is out of range rather than a premature
    // end.
    if (*m < 1 || *m > 12) return std::unexpected(std::string(kOutOfRange));
    if (auto h = read_hyphen(text, pos); !h) return std::unexpected(std::string(h.error()));
    const auto d = read_number(text, pos, 1, 2);
    if (!d) return std::unexpected(std::string(d.error()));
    if (*d < 1 || *d > 31) return std::unexpected(std::string(kOutOfRange));
    // A day takes two digits at most: "2024-01-051" yields 5 and leaves the last 1 as trailing
    // input.
    if (pos != text.size()) return std::unexpected(std::string(kTrailing));
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    // The checks above don't know month lengths or leap years; 2023-02-29 passes them and is
    // refused here.
    if (!date.ok()) return std::unexpected(std::string(kOutOfRange));
    return date;
}

// Maps one code point at a time, without regard to its neighbours. The result can differ in byte
// length from the input, so the reserved size is only a starting guess.
std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {  // not UTF-8: the byte stays as it is
            // Advancing by a single byte guarantees progress and lets decoding pick up again at
            // the next valid sequence.
            out += text[i++];
            continue;
        }
        i += static_cast<std::size_t>(n);
        // utf8proc_tolower returns a single code point, so this two-character result has to be
        // written by hand.
        if (cp == 0x0130) {  // the one unconditional lower-case mapping to two characters
            out += 'i';
            util::append_utf8(out, U'\u0307');
            continue;
        }
        util::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    }
    return out;
}

schedule::TaskPriority priority_from_text(std::string_view text) {
    const std::string lower = unicode_lower(text);
    if (lower == "critical") return schedule::TaskPriority::Critical;
    if (lower == "high") return schedule::TaskPriority::High;
    if (lower == "low") return schedule::TaskPriority::Low;
    return schedule::TaskPriority::Medium;
}

MethodResult handle_schedule_get_day(const ServerState& state, const Json& params) {
    const std::string user_id = params::text_or(params, "user_id", "default");
    auto day = day_param(params);
    if (!day) return std::unexpected(day.error());
    auto service = get_schedule_service(state);
    if (!service) return internal_error(service.error());
    auto result = service->get_schedule_day(user_id, *day);
    if (!result) return service_failure(result.error());
    return Json(*result);
}

MethodResult handle_schedule_create_task(const ServerState& state, const Json& params) {
    schedule::Task task;
    task.id = util::new_uuid_v4();
    task.user_id = params::text_or(params, "user_id", "default");
    task.title = params::text_or(params, "title", "");
    if (const Json* member = params::member(params, "estimated_minutes")) {
        // A value that is no integer, such as null, "30" or 30.0, matches neither branch and
        // leaves the task's default estimate in place.
        if (auto minutes = params::int64_value(*member)) {
            // Never narrowed: a value outside the field's 32 bits would become another number.
            if (*minutes < std::numeric_limits<std::int32_t>::min() ||
                *minutes > std::numeric_limits<std::int32_t>::max())
                return invalid_params("estimated_minutes out of range: " + std::to_string(*minutes));
            task.estimated_minutes = static_cast<std::int32_t>(*minutes);
        } else if (member->is_number_unsigned()) {
            // Reached by integers above the signed 64-bit maximum, such as 9223372036854775808,
            // which int64_value turns down. They are refused like other oversized values instead
            // of being ignored, and dump() prints them since no int64 can hold them.
            return invalid_params("estimated_minutes out of range: " + member->dump());
        }
    }
    // An absent priority and an unknown word both end up as Medium.
    task.priority = priority_from_text(params::text_or(params, "priority", "medium"));
    task.status = schedule::TaskStatus::Todo;
    task.completed_minutes = 0;
    task.progress_ratio = 0.0;
    task.requires_focus = true;
    task.splittable = true;
    task.source = "manual";

    auto service = get_schedule_service(state);
    if (!service) return internal_error(service.error());
    auto created = service->create_task(task);
    if (!created) return service_failure(created.error());
    // Announces the task as the service returned it, not the local one that was passed in.
    state.emit(events::TaskMutated{.task = Json(*created)});
    return ack();
}

MethodResult handle_schedule_generate_day_plan(const ServerState& state, const Json& params) {
    const std::string user_id = params::text_or(params, "user_id", "default");
    auto day = day_param(params);
    if (!day) return std::unexpected(day.error());
    auto service = get_schedule_service(state);
    if (!service) return internal_error(service.error());
    auto proposal = service->generate_day_plan(user_id, *day, "morning_planning");
    if (!proposal) return service_failure(proposal.error());
    // The event's task member carries the whole proposal here. The reply is only an ack, so a
    // client learns the proposal's content from this event.
    state.emit(events::TaskMutated{.task = Json(*proposal)});
    return ack();
}

namespace {

// Accepts or rejects a proposal, then announces its new status.
MethodResult settle_proposal(const ServerState& state, const Json& params, bool accept) {
    const auto proposal_id = params::text(params, "proposal_id");
    if (!proposal_id)
        return invalid_params(accept ? "acceptProposal requires proposal_id" : "rejectProposal requires proposal_id");
    auto service = get_schedule_service(state);
    if (!service) return internal_error(service.error());
    auto settled = accept ? service->accept_proposal(*proposal_id) : service->reject_proposal(*proposal_id);
    if (!settled) return service_failure(settled.error());
    // Only the id and the new status are sent, unlike the other TaskMutated events, which carry a
    // full object from the service.
    Json task = Json::object();
    task["proposal_id"] = *proposal_id;
    task["status"] = accept ? "accepted" : "rejected";
    state.emit(events::TaskMutated{.task = std::move(task)});
    return ack();
}

}  // namespace

MethodResult handle_schedule_accept_proposal(const ServerState& state, const Json& params) {
    return settle_proposal(state, params, true);
}

MethodResult handle_schedule_reject_proposal(const ServerState& state, const Json& params) {
    return settle_proposal(state, params, false);
}

}  // namespace velkor::rpc
