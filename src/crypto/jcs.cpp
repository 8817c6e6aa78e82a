/*
 * Writes a JSON value as canonical text by walking it recursively and appending to one shared
 * string. Object keys are sorted before writing, and keys and string values go through the same
 * escaping. Doubles get their own layout, which always shows a fraction or an exponent, so they
 * read back as doubles. The first failure stops the walk and is passed up, and the partly written
 * text is dropped.
 */
#include "crypto/jcs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace velkor::crypto {
namespace {

void write_string(std::string& out, const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

util::Status write_value(std::string& out, const nlohmann::json& v, int depth) {
    // The root has depth 0 and each array or object adds one. The limit bounds the recursion, and
    // so the stack used by deeply nested input.
    if (depth > 4096) return util::fail("nesting too deep");
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: out += "null"; return {};
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return {};
        // The stored number type decides the text: the integer 1 gives 1, while the double 1.0
        // gives 1.0.
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return {};
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return {};
        case T::number_float: {
            const double d = v.get<double>();
            // JSON has no text for NaN or infinity, and canonical_double relies on this check.
            if (!std::isfinite(d)) return util::fail("non-finite number");
            out += canonical_double(d);
            return {};
        }
        case T::string: write_string(out, v.get_ref<const std::string&>()); return {};
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (auto r = write_value(out, e, depth + 1); !r) return r;
            }
            out.push_back(']');
            return {};
        }
        case T::object: {
            // nlohmann's object already orders by std::string's operator<, which compares the
            // bytes as char; sort explicitly by unsigned byte order so keys above U+007F land
            // after every ASCII key whatever char's signedness.
            std::vector<const std::string*> keys;
            keys.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
                return std::lexicographical_compare(
                    a->begin(), a->end(), b->begin(), b->end(),
                    [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
            });
            out.push_back('{');
            bool first = true;
            for (const std::string* k : keys) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, *k);
                out.push_back(':');
                if (auto r = write_value(out, v.at(*k), depth + 1); !r) return r;
            }
            out.push_back('}');
            return {};
        }
        case T::binary: return util::fail("binary values have no JSON text");
        case T::discarded: return util::fail("discarded value");
    }
    return util::fail("unknown value type");
}

}  // namespace

std::string canonical_double(double value) {
    // Zero is handled apart because -0.0 compares equal to 0.0; only the sign bit tells them
    // apart, and the text keeps it.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    std::string out;
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, so "e+03" is read from the 0 and "e-03" from
    // the minus.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());
    // exp is the power of ten of the first digit. 1500 has digits 15 and exp 3, so two zeros and
    // ".0" follow: 1500.0. For 12.5 the digits 125 with exp 1 are split after two: 12.5.
    if (exp >= 0 && exp <= 15) {
        if (n - 1 <= exp) {
            out += digits;
            out.append(static_cast<std::size_t>(exp - n + 1), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        }
    } else if (exp >= -5 && exp <= -1) {
        out += "0.";
        // The zeros between the point and the first digit: 0.00123 has exp -3, so two are added
        // before 123.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else {
        // Remaining magnitudes use an exponent without leading zeros: 1e16 gives 1e+16 and
        // 0.00000015 gives 1.5e-7.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        out += std::to_string(exp < 0 ? -exp : exp);
    }
    return out;
}

util::Result<std::string> canonicalize(const nlohmann::json& value) {
    std::string out;
    if (auto r = write_value(out, value, 0); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace velkor::crypto
