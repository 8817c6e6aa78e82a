/*
 * Parses JSON text received from outside and looks up members without throwing on an unexpected
 * shape. Both parse functions use the same options, so they accept the same texts and differ only
 * in whether the failure reason is kept. The look-ups build on member(), which turns a non-object
 * into "absent".
 */
#include "vendors/json_members.hpp"

#include "util/strict_json.hpp"

namespace velkor::vendors {

namespace {
util::StrictJsonOptions outside_options() {
    util::StrictJsonOptions options;
    options.max_depth = util::kMaxJsonDepth;
    // Repeated names are accepted here; the router's frames, which must refuse some of them, go
    // through rookwell::parse_frame instead.
    options.reject_duplicate_keys = false;
    return options;
}
}  // namespace

std::optional<util::Json> parse_outside_json(std::string_view text) {
    auto value = util::parse_json_strict(text, outside_options());
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::expected<util::Json, std::string> parse_outside_json_or_reason(std::string_view text) {
    auto value = util::parse_json_strict(text, outside_options());
    if (!value) return std::unexpected(value.error().with_position());
    return std::move(*value);
}

const util::Json* member(const util::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The pointer refers into `value`, so it is usable only while that document lives unchanged;
// text_member gives a copy.
const std::string* string_member(const util::Json& value, std::string_view key) {
    const util::Json* m = member(value, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> text_member(const util::Json& value, std::string_view key) {
    const std::string* s = string_member(value, key);
    if (s == nullptr) return std::nullopt;
    return *s;
}

std::optional<std::uint64_t> unsigned_member(const util::Json& value, std::string_view key) {
    const util::Json* m = member(value, key);
    if (m == nullptr) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    // A non-negative integer may also be held in signed form, so 5 stored as signed still gives 5,
    // while -1 and 5.0 give nothing.
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace velkor::vendors
