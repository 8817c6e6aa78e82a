/*
 * Parses JSON by recursive descent and reports the first fault with its line and column. Reader
 * holds the grammar: its methods move pos_ over text_ and return false once fail_at has filled
 * error_, and callers pass that false straight up. RecordReader uses the same primitives to read
 * one object or array into a fixed list of fields. AsWritten walks text a second time to write it
 * compactly and ignores failures, so compact_json_as_written first runs parse_json_strict over the
 * same text with the same options.
 */
#include "util/strict_json.hpp"

#include "util/json_record.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace velkor::util {

std::string StrictJsonError::with_position() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Works for Json and OrderedJson alike. It keeps a view of the text and a reference to the
// options, so both must outlive the reader. After a success pos_ stands on the first byte not
// consumed; after a failure only error_ counts.
template <typename J>
class Reader {
public:
    // keep_out_of_range_ is a copy of the option because RecordReader::read_field changes it from
    // member to member.
    Reader(std::string_view text, const StrictJsonOptions& options)
        : text_(text), options_(options), keep_out_of_range_(options.keep_out_of_range_numbers) {}

    std::expected<J, StrictJsonError> run() {
        J out;
        skip_ws();
        if (!parse_value(out, 0)) return std::unexpected(std::move(error_));
        skip_ws();
        if (pos_ < text_.size()) {
            fail_at(pos_, "trailing characters");
            return std::unexpected(std::move(error_));
        }
        return out;
    }

protected:
    std::string_view text_;
    const StrictJsonOptions& options_;
    std::size_t pos_ = 0;
    StrictJsonError error_;
    // Numbers beyond a double's range are kept (as infinity) rather than refused.
    bool keep_out_of_range_;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
            else break;
        }
    }

    // Position of the byte at `at` (or of the end of the text when `at` is past it).
    bool fail_at(std::size_t at, std::string message) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        std::size_t limit = std::min(at, text_.size());
        for (std::size_t i = 0; i < limit; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        error_.message = std::move(message);
        error_.line = line;
        // Columns count bytes from 1. At the end of the text the column is that of the last byte:
        // "[1" fails at column 2, and a text ending in LF fails at column 0 of the line after it.
        error_.column = at < text_.size() ? at - line_start + 1 : text_.size() - line_start;
        return false;
    }
    bool fail_eof(std::string message) { return fail_at(text_.size(), std::move(message)); }

    bool parse_value(J& out, std::size_t depth) {
        // Callers have skipped white space already, and white space after the value is left to
        // them. depth is the number of containers around this value, so the outermost container is
        // entered with 1 and scalars need no check.
        if (at_end()) return fail_eof("EOF while parsing a value");
        switch (peek()) {
            case '{': return parse_object(out, depth + 1);
            case '[': return parse_array(out, depth + 1);
            case '"': {
                std::string s;
                if (!parse_string(s)) return false;
                out = J(std::move(s));
                return true;
            }
            case 't': return parse_ident("true", J(true), out);
            case 'f': return parse_ident("false", J(false), out);
            case 'n': return parse_ident("null", J(nullptr), out);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
                return fail_at(pos_, "expected value");
        }
    }

    bool parse_ident(std::string_view word, J value, J& out) {
        // "tru" is an end-of-text error and "trux" fails at the x. In "truex" the word is accepted
        // and the x is left for the caller to refuse.
        for (char c : word) {
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (peek() != c) return fail_at(pos_, "expected ident");
            ++pos_;
        }
        out = std::move(value);
        return true;
    }

    // First walks the digits by the JSON grammar, then converts. The walk cannot be left to
    // strtod, which would also take forms such as hexadecimal or "inf".
    bool parse_number(J& out) {
        const std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end()) return fail_eof("EOF while parsing a value");
        // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at its second digit.
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail_at(pos_, "invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            return fail_at(pos_, "invalid number");
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return fail_at(pos_, "invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return fail_at(pos_, "invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        if (!is_float) {
            // Integer: unsigned when non-negative, signed when negative, double when too wide.
            std::string_view magnitude = negative ? digits.substr(1) : digits;
            std::uint64_t value = 0;
            bool overflow = false;
            for (char c : magnitude) {
                auto d = static_cast<std::uint64_t>(c - '0');
                // Tests before multiplying, as unsigned overflow would wrap silently. With value
                // at 1844674407370955161 a last digit 5 gives exactly the 64-bit maximum and
                // passes; for a 6 the bound drops to 1844674407370955160 and the number becomes a
                // double.
                if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    overflow = true;
                    break;
                }
                value = value * 10 + d;
            }
            if (!overflow) {
                if (!negative) {
                    out = J(value);
                    return true;
                }
                // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so its
                // negative is taken from the limits and not by negation. A larger magnitude falls
                // through to the double below. "-0" becomes the integer 0, while "-0.0" keeps its
                // sign as a double.
                constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
                if (value <= min_magnitude) {
                    out = J(value == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(value));
                    return true;
                }
            }
        }
        // strtod needs a terminating NUL, which the view does not promise; hence the copy. It also
        // follows the decimal point of the C locale, so the end check refuses a conversion that
        // stopped early, for example at the point under a comma locale.
        std::string copy(digits);
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) return fail_at(start, "invalid number");
        // 1e400 becomes infinity and is refused at its last byte unless such numbers are kept.
        // Numbers too small for a double, such as 1e-400, are accepted as whatever strtod returns.
        if (std::isinf(d) && !keep_out_of_range_) return fail_at(pos_ - 1, "number out of range");
        out = J(d);
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads the four hex digits after "\u"; pos_ stands on the first digit.
    bool read_hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail_eof("EOF while parsing a string");
            int v = hex_value(peek());
            if (v < 0) return fail_at(pos_, "invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(v);
            ++pos_;
        }
        return true;
    }

    // A surrogate escape read with `keep_lone_surrogates`: a high half followed by an escaped low
    // half is one character; any other half is kept in its generalized UTF-8 form.
    void append_surrogate_kept(std::string& out, std::uint32_t cp) {
        if (cp <= 0xDBFF && pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
            std::uint32_t low = 0;
            bool hex = true;
            for (std::size_t i = 0; i < 4 && hex; ++i) {
                const int v = hex_value(text_[pos_ + 2 + i]);
                hex = v >= 0;
                low = low * 16 + static_cast<std::uint32_t>(hex ? v : 0);
            }
            if (hex && low >= 0xDC00 && low <= 0xDFFF) {
                // pos_ moves only for a true pair. Otherwise the following escape is left unread,
                // and parse_string handles it, with its own errors, on the next round.
                pos_ += 6;
                append_utf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
                return;
            }
        }
        // The three-byte pattern of UTF-8 applied to a half: 0xD800 becomes ED A0 80. Such bytes
        // are not valid UTF-8, so whoever receives the string has to allow for them.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }

    // Starts on the opening quote and ends past the closing one. It appends to out, so callers
    // pass an empty string.
    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            // Copy the run of plain bytes at once.
            std::size_t run = pos_;
            while (run < text_.size()) {
                auto c = static_cast<unsigned char>(text_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            out.append(text_.data() + pos_, run - pos_);
            pos_ = run;
            if (at_end()) return fail_eof("EOF while parsing a string");
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t len = utf8_sequence_length(text_, pos_);
                if (len == 0) return fail_at(pos_, "invalid unicode code point");
                out.append(text_.data() + pos_, len);
                pos_ += len;
                continue;
            }
            // Escape.
            ++pos_;
            if (at_end()) return fail_eof("EOF while parsing a string");
            char e = peek();
            // Passing the letter first means that read_hex4 starts on the first digit and that an
            // unknown escape is reported at pos_ - 1.
            ++pos_;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!read_hex4(cp)) return false;
                    // Has to come before the two refusals below, which would reject a lone half.
                    if (options_.keep_lone_surrogates && cp >= 0xD800 && cp <= 0xDFFF) {
                        append_surrogate_kept(out, cp);
                        break;
                    }
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        for (char expect : {'\\', 'u'}) {
                            if (at_end()) return fail_eof("EOF while parsing a string");
                            if (peek() != expect) return fail_at(pos_, "unexpected end of hex escape");
                            ++pos_;
                        }
                        std::uint32_t low = 0;
                        if (!read_hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
                        // For D83D and DE00 this is 0x10000 + 0xF400 + 0x200, which is 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return fail_at(pos_ - 1, "invalid escape");
            }
        }
    }

    // Runs before the bracket is consumed, so the error points at it. With max_depth 2, "[[1]]"
    // passes and "[[[1]]]" fails at the third bracket. The limit bounds the call stack, since each
    // nested container adds a recursion.
    bool enter(std::size_t depth) {
        if (depth > options_.max_depth) return fail_at(pos_, "recursion limit exceeded");
        return true;
    }

    bool parse_array(J& out, std::size_t depth) {
        if (!enter(depth)) return false;
        ++pos_;  // '['
        out = J::array();
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            J element;
            if (!parse_value(element, depth)) return false;
            out.push_back(std::move(element));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing a list");
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return fail_at(pos_, "expected `,` or `]`");
            ++pos_;
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (peek() == ']') return fail_at(pos_, "trailing comma");
        }
    }

    bool parse_object(J& out, std::size_t depth) {
        if (!enter(depth)) return false;
        ++pos_;  // '{'
        out = J::object();
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            if (peek() != '"') return fail_at(pos_, "key must be a string");
            std::string key;
            if (!parse_string(key)) return false;
            // Refused at the closing quote of the repeated name, before its value is read. Without
            // the option the later value replaces the earlier one.
            if (options_.reject_duplicate_keys && out.contains(key))
                return fail_at(pos_ - 1, fmt::format("duplicate field `{}`", key));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() != ':') return fail_at(pos_, "expected `:`");
            ++pos_;
            skip_ws();
            J value;
            if (!parse_value(value, depth)) return false;
            out[std::move(key)] = std::move(value);
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return fail_at(pos_, "expected `,` or `}`");
            ++pos_;
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (peek() == '}') return fail_at(pos_, "trailing comma");
        }
    }
};


// Reads a record over the strict reader's primitives.
class RecordReader : public Reader<Json> {
public:
    // members_, fields_ and seen_ run in parallel: the same index means the same member. The text,
    // the name, the members and both option sets are held by view or reference and must outlive
    // the reader.
    RecordReader(std::string_view text, const StrictJsonOptions& json_options, std::string_view record_name,
                 std::span<const RecordMember> members, const RecordOptions& options)
        : Reader<Json>(text, json_options), record_name_(record_name), members_(members), record_options_(options),
          fields_(members.size()), seen_(members.size(), false) {}

    // The flag in RecordError tells a refusal made through refuse_at, where the JSON read so far
    // was sound but did not fit the record, from a syntax error. With first_value_only the text
    // after the record is not looked at. The fields are moved out, so a reader serves one call.
    std::expected<std::vector<RecordField>, RecordError> read() {
        if (!read_record()) return std::unexpected(RecordError{error_.with_position(), record_error_});
        if (!record_options_.first_value_only) {
            skip_ws();
            if (pos_ < text_.size()) {
                fail_at(pos_, "trailing characters");
                return std::unexpected(RecordError{error_.with_position(), false});
            }
        }
        return std::move(fields_);
    }

private:
    std::string_view record_name_;
    std::span<const RecordMember> members_;
    const RecordOptions& record_options_;
    std::vector<RecordField> fields_;
    std::vector<bool> seen_;
    bool record_error_ = false;

    bool refuse_at(std::size_t at, std::string message) {
        record_error_ = true;
        return fail_at(at, std::move(message));
    }

    bool read_record() {
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (peek() == '{') return read_object();
        if (peek() == '[') return read_array();
        // Another kind of value is parsed in full first, so a syntax error inside it wins over the
        // type message. pos_ - 1 is then its last byte.
        Json value;
        if (!parse_value(value, 0)) return false;
        return refuse_at(pos_ - 1, "invalid type: " + describe_json_value(value) + ", expected " +
                                       std::string(record_name_));
    }

    std::string elements_text() const {
        return fmt::format("{} with {} element{}", record_name_, members_.size(), members_.size() == 1 ? "" : "s");
    }

    // Reads member `index`'s value at the reader's position; `place` prefixes a failure inside it.
    bool read_field(std::size_t index, const std::string& place) {
        const std::size_t begin = pos_;
        Json value;
        // Out-of-range numbers are let through here only for a member marked as_written, and the
        // switch is off again before the next member is read.
        keep_out_of_range_ = members_[index].as_written;
        // Depth 1 stands for the record itself, so a container in a member counts as 2 against
        // max_depth.
        const bool read = parse_value(value, 1);
        keep_out_of_range_ = false;
        if (read && members_[index].text && !value.is_string()) {
            // A container is blamed at its opening bracket, where the value began, a scalar at its
            // last byte.
            const std::size_t at = value.is_array() || value.is_object() ? begin : pos_ - 1;
            refuse_at(at, "invalid type: " + describe_json_value(value) + ", expected a string");
        }
        // The result of refuse_at is not used above, so record_error_ has to be tested here too.
        // The prefix is the member name in an object and the position in an array, as in "[0]:
        // expected value".
        if (!read || record_error_) {
            if (record_options_.place_prefix) error_.message = place + ": " + error_.message;
            return false;
        }
        fields_[index] = RecordField{std::move(value), text_.substr(begin, pos_ - begin)};
        seen_[index] = true;
        return true;
    }

    bool read_object() {
        if (record_options_.max_depth < 1) return fail_at(pos_, "recursion limit exceeded");
        ++pos_;  // '{'
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() != '}') {
            for (;;) {
                if (peek() != '"') return fail_at(pos_, "key must be a string");
                std::string key;
                if (!parse_string(key)) return false;
                // members_.size() stands for a name that is not a member; its value is checked for
                // syntax by skip_value and dropped.
                std::size_t index = members_.size();
                for (std::size_t i = 0; i < members_.size(); ++i)
                    if (members_[i].name == key) index = i;
                // Only known members are tested for repetition; unknown names may occur more than
                // once.
                if (index < members_.size() && seen_[index])
                    return refuse_at(pos_ - 1, fmt::format("duplicate field `{}`", key));
                skip_ws();
                if (at_end()) return fail_eof("EOF while parsing an object");
                if (peek() != ':') return fail_at(pos_, "expected `:`");
                ++pos_;
                skip_ws();
                if (index < members_.size()) {
                    if (!read_field(index, key)) return false;
                } else if (!skip_value()) {
                    return false;
                }
                skip_ws();
                if (at_end()) return fail_eof("EOF while parsing an object");
                if (peek() == '}') break;
                if (peek() != ',') return fail_at(pos_, "expected `,` or `}`");
                ++pos_;
                skip_ws();
                if (at_end()) return fail_eof("EOF while parsing a value");
                if (peek() == '}') return fail_at(pos_, "trailing comma");
            }
        }
        ++pos_;  // '}'
        // Members are checked in their declared order, so the first missing one is named, at the
        // closing brace.
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (!seen_[i]) return refuse_at(pos_ - 1, fmt::format("missing field `{}`", members_[i].name));
        return true;
    }

    // The array form assigns elements to members by position, so the order of members_ is part of
    // the format.
    bool read_array() {
        if (record_options_.max_depth < 1) return fail_at(pos_, "recursion limit exceeded");
        ++pos_;  // '['
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing a list");
        std::size_t count = 0;
        if (peek() != ']') {
            for (;;) {
                // One element too many counts as a syntax error, not as a refusal, and is reported
                // where that element starts.
                if (count == members_.size()) return fail_at(pos_, "trailing characters");
                if (!read_field(count, fmt::format("[{}]", count))) return false;
                ++count;
                skip_ws();
                if (at_end()) return fail_eof("EOF while parsing a list");
                if (peek() == ']') break;
                if (peek() != ',') return fail_at(pos_, "expected `,` or `]`");
                ++pos_;
                skip_ws();
                if (at_end()) return fail_eof("EOF while parsing a value");
                if (peek() == ']') return fail_at(pos_, "trailing comma");
            }
        }
        ++pos_;  // ']'
        if (count < members_.size())
            return refuse_at(pos_ - 1, fmt::format("invalid length {}, expected {}", count, elements_text()));
        return true;
    }

    // Passes over one value of any depth without recursion, checking its syntax only.
    bool skip_value() {
        // Takes the place of the call stack, so nesting costs heap memory and max_depth does not
        // apply.
        std::vector<char> open;  // '[' or '{' of every container not yet closed
        for (;;) {
            // A value starts here.
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing a value");
            // An empty container is a finished value and goes straight to the closing loop below.
            // A non-empty one is pushed, and the outer loop reads its first element.
            bool closed = false;
            if (peek() == '[' || peek() == '{') {
                const char kind = peek();
                ++pos_;
                skip_ws();
                if (at_end()) return fail_eof(kind == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (peek() == (kind == '[' ? ']' : '}')) {
                    ++pos_;
                    closed = true;
                } else {
                    open.push_back(kind);
                    if (kind == '{' && !skip_key()) return false;
                    continue;
                }
            }
            if (!closed) {
                Json scalar;
                if (!parse_value(scalar, 0)) return false;
            }
            // After a value: close containers or move on to the next element.
            for (;;) {
                // Each round closes one container. In "[[1]]" the 1 is followed by two rounds that
                // pop, and the third finds open empty and returns. This test stands before
                // skip_ws, so white space after the value is left to the caller.
                if (open.empty()) return true;
                skip_ws();
                const char kind = open.back();
                const char close = kind == '[' ? ']' : '}';
                if (at_end()) return fail_eof(kind == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (peek() == close) {
                    ++pos_;
                    open.pop_back();
                    continue;
                }
                if (peek() != ',')
                    return fail_at(pos_, kind == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                ++pos_;
                skip_ws();
                if (at_end()) return fail_eof("EOF while parsing a value");
                if (peek() == close) return fail_at(pos_, "trailing comma");
                if (kind == '{' && !skip_key()) return false;
                break;
            }
        }
    }

    // A member name and its colon.
    bool skip_key() {
        if (peek() != '"') return fail_at(pos_, "key must be a string");
        std::string key;
        if (!parse_string(key)) return false;
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() != ':') return fail_at(pos_, "expected `:`");
        ++pos_;
        return true;
    }
};

// Writes one validated value compactly, numbers as written and object members sorted.
class AsWritten : public Reader<Json> {
public:
    using Reader<Json>::Reader;

    // Needs text that parse_json_strict has accepted: write_value calls peek without testing for
    // the end and ignores what the parse methods return.
    std::string value() {
        skip_ws();
        std::string out;
        write_value(out);
        return out;
    }

private:
    void write_value(std::string& out) {
        skip_ws();
        const char c = peek();
        if (c == '{') {
            ++pos_;
            std::vector<std::pair<std::string, std::string>> members;
            skip_ws();
            while (peek() != '}') {
                std::string key;
                parse_string(key);
                skip_ws();
                ++pos_;  // ':'
                std::string value;
                write_value(value);
                members.emplace_back(std::move(key), std::move(value));
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    skip_ws();
                }
            }
            ++pos_;
            // Orders by the bytes of the decoded names; members with equal names keep their source
            // order.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out.push_back(',');
                // Names, like string values, are written anew by dump from their decoded form, so
                // the escapes of the source are not carried over.
                out += dump(Json(members[i].first));
                out.push_back(':');
                out += members[i].second;
            }
            out.push_back('}');
        } else if (c == '[') {
            ++pos_;
            out.push_back('[');
            skip_ws();
            bool first = true;
            while (peek() != ']') {
                if (!first) out.push_back(',');
                first = false;
                write_value(out);
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    skip_ws();
                }
            }
            ++pos_;
            out.push_back(']');
        } else if (c == '"') {
            std::string text;
            parse_string(text);
            out += dump(Json(std::move(text)));
        } else {
            const std::size_t start = pos_;
            Json scalar;
            // Parsed only to find where the scalar ends. The slice is copied, so 1.0 stays 1.0 and
            // a number beyond the range of a double keeps its digits.
            parse_value(scalar, 0);
            out.append(text_.substr(start, pos_ - start));
        }
    }
};

}  // namespace

std::expected<Json, StrictJsonError> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
    return Reader<Json>(text, options).run();
}

std::expected<OrderedJson, StrictJsonError> parse_ordered_json_strict(std::string_view text,
                                                                      const StrictJsonOptions& options) {
    return Reader<OrderedJson>(text, options).run();
}

}  // namespace velkor::util

namespace velkor::util {

std::expected<std::vector<RecordField>, RecordError> read_record(std::string_view text, std::string_view record_name,
                                                                std::span<const RecordMember> members,
                                                                const RecordOptions& options) {
    StrictJsonOptions json_options;
    // The limit goes in twice: here for containers inside the members, and through options for the
    // record's own bracket. json_options is a local held by reference, which works because the
    // reader lives only within the return statement.
    json_options.max_depth = options.max_depth;
    return RecordReader(text, json_options, record_name, members, options).read();
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The reader stores non-negative integers as unsigned; fetched as signed, those above
    // 9223372036854775807 would print wrongly.
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", dump(value));
    case Json::value_t::string:
        return "string " + dump(value);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// Checks the text in a first pass and writes it in a second; a fault in the first gives nullopt.
// The text { "b": 1.0, "a": [1, 2] } becomes {"a":[1,2],"b":1.0}.
std::optional<std::string> compact_json_as_written(std::string_view text) {
    StrictJsonOptions options;
    // Lets numbers such as 1e400 pass, since the result takes them over as text and not as
    // doubles.
    options.keep_out_of_range_numbers = true;
    if (!parse_json_strict(text, options)) return std::nullopt;
    return AsWritten(text, options).value();
}

}  // namespace velkor::util
