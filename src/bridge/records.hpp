#pragma once
// The records that cross the C interface (core side) and their serial form.

#include "bridge/serial.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::bridge {

struct CellSnapshot {
    std::string ch;
    std::string fg_color;
    std::string bg_color;
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;
    std::uint8_t width = 0;
    bool operator==(const CellSnapshot&) const = default;
};

struct RowSnapshot {
    std::vector<CellSnapshot> cells;
    bool wrapped = false;
    std::uint64_t generation_id = 0;
    bool operator==(const RowSnapshot&) const = default;
};

inline constexpr std::uint64_t kCurrentLineGeneration = UINT64_MAX;

struct SelectionRange {
    std::uint32_t anchor_row = 0;
    std::uint32_t anchor_col = 0;
    std::uint32_t head_row = 0;
    std::uint32_t head_col = 0;
    bool operator==(const SelectionRange&) const = default;
};

struct GridSnapshot {
    std::uint32_t schema_version = 1;
    std::vector<RowSnapshot> rows;
    std::uint32_t cursor_row = 0;
    std::uint32_t cursor_col = 0;
    bool cursor_visible = true;
    std::optional<std::string> cwd;
    std::optional<std::string> background_path;
    std::optional<SelectionRange> selection;
    bool operator==(const GridSnapshot&) const = default;
};

struct TerminalScreenUpdate {
    std::string session_id;
    std::uint64_t seq = 0;
    std::optional<std::string> cwd;
    std::uint32_t cursor_row = 0;
    std::uint32_t cursor_col = 0;
    std::optional<std::int32_t> exit_code;
    std::string payload;
    bool operator==(const TerminalScreenUpdate&) const = default;
};

enum class RedactionPosture : std::int32_t { MetadataOnly = 1, Redacted = 2, FullReplay = 3 };

struct FfiVendorInfo {
    std::string id;
    std::string display_name;
    double input_cost_per_mtok = 0;
    double output_cost_per_mtok = 0;
};

struct FfiAuditDispatch {
    std::string id;
    std::string vendor_id;
    std::string principal_name;
    std::string prompt;
    std::string status;
    std::string created_at;
    std::optional<std::string> finished_at;
};

void write(Writer& w, const SelectionRange& v);
void write(Writer& w, const GridSnapshot& v);
void write(Writer& w, const TerminalScreenUpdate& v);
void write(Writer& w, const FfiVendorInfo& v);
void write(Writer& w, const FfiAuditDispatch& v);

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

}  // namespace velkor::bridge
