#pragma once
// The records that cross the C interface (core side) and their serial form. Their fields are the
// interface's description of them (VELKOR_GUI_BRIDGE_FIELDS_* in velkor_gui_bridge.h), which the
// user interface's records are made from as well.

#include "bridge/serial.hpp"
#include "bridge/velkor_gui_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::bridge {

// The description's field types.
namespace field {
using t_bool = bool;
using t_u8 = std::uint8_t;
using t_u32 = std::uint32_t;
using t_i32 = std::int32_t;
using t_u64 = std::uint64_t;
using t_f64 = double;
using t_text = std::string;
using t_optional_text = std::optional<std::string>;
using t_optional_i32 = std::optional<std::int32_t>;
}  // namespace field

#define VELKOR_BRIDGE_MEMBER(core, ui, type, initial) field::t_##type core{initial};
#define VELKOR_BRIDGE_VISIT(core, ui, type, initial) visit(self.core);
#define VELKOR_BRIDGE_RECORD(Name)                                                                 \
    struct Name {                                                                                \
        VELKOR_GUI_BRIDGE_FIELDS_##Name(VELKOR_BRIDGE_MEMBER)                                     \
        bool operator==(const Name&) const = default;                                            \
        /* visit(field) for each field, in serial order. */                                      \
        template <typename Self, typename Visit>                                                 \
        static constexpr void fields(Self& self, Visit&& visit) {                                \
            VELKOR_GUI_BRIDGE_FIELDS_##Name(VELKOR_BRIDGE_VISIT)                                 \
        }                                                                                        \
    };                                                                                           \
    namespace field {                                                                            \
    using t_##Name = Name;                                                                       \
    using t_optional_##Name = std::optional<Name>;                                               \
    using t_sequence_##Name = std::vector<Name>;                                                 \
    }
VELKOR_GUI_BRIDGE_RECORDS(VELKOR_BRIDGE_RECORD)
#undef VELKOR_BRIDGE_RECORD
#undef VELKOR_BRIDGE_VISIT
#undef VELKOR_BRIDGE_MEMBER

inline constexpr std::uint64_t kCurrentLineGeneration = UINT64_MAX;

enum class RedactionPosture : std::int32_t { MetadataOnly = 1, Redacted = 2, FullReplay = 3 };

// A record of the description.
template <typename R>
concept Record = requires(const R& r) { R::fields(r, [](const auto&) {}); };

// The serial form of a record: its fields in order.
template <Record R>
void write(Writer& w, const R& v);

// Reads a whole optional i32 buffer / a RedactionPosture buffer (all bytes consumed).
std::optional<std::int32_t> read_optional_i32(Reader& r);
RedactionPosture read_posture(Reader& r);

// The compact JSON form of a screen update (members in field order, absent values null).
std::string screen_update_json(const TerminalScreenUpdate& update);

// Reads a screen update back from its JSON form: an object (members in any order, unknown ones
// skipped, none twice) or an array of the seven fields in order. The error is the reader's text.
struct DecodeFailure {
    std::string message;
};
std::optional<TerminalScreenUpdate> decode_screen_update(std::string_view json, std::string* error = nullptr);

namespace detail {
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, std::uint8_t v) { w.u8(v); }
inline void write_value(Writer& w, std::uint32_t v) { w.u32(v); }
inline void write_value(Writer& w, std::int32_t v) { w.i32(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(Writer& w, double v) { w.f64(v); }
inline void write_value(Writer& w, const std::string& v) { w.text(v); }
template <Record R>
void write_value(Writer& w, const R& v) {
    write(w, v);
}
template <typename T>
void write_value(Writer& w, const std::optional<T>& v) {
    w.optional(v, [](Writer& x, const T& value) { write_value(x, value); });
}
template <typename T>
void write_value(Writer& w, const std::vector<T>& v) {
    w.count(v.size());
    for (const T& e : v) write_value(w, e);
}
}  // namespace detail

template <Record R>
void write(Writer& w, const R& v) {
    R::fields(v, [&](const auto& f) { detail::write_value(w, f); });
}

}  // namespace velkor::bridge
