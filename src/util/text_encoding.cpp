/*
 * Turns a response body into UTF-8 text according to its byte order mark or its Content-Type
 * charset, and repairs surrogate halves that were encoded separately in UTF-8 style. For decoding,
 * the charset label is looked up in a table that leads to the UTF-8 decoder, to iconv, or to one
 * of two special cases handled by hand. For surrogates, append_joined does the work for both the
 * one-shot function and the streaming class, which carries an unpaired high half in high_ from one
 * piece to the next.
 */
#include "util/text_encoding.hpp"

#include "util/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velkor::util {

namespace {

struct Encoding {
    // Two entries, "replacement" and "x-user-defined", are markers that decode_labelled_text
    // handles itself before iconv is reached.
    const char* iconv_name;  // nullptr: UTF-8
    // Labels must be lower case, because the lookup lowers the requested label and then compares
    // exactly. The views point at string literals, so they stay valid for the whole run.
    std::vector<std::string_view> labels;
};

// WHATWG Encoding Standard labels, each with the iconv name of its decoder.
const std::array<Encoding, 40>& encodings() {
    // Built on the first call and shared afterwards; C++ makes this initialization thread-safe.
    static const std::array<Encoding, 40> table{{
        {nullptr, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                        "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                        "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                        "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                        "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                        "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                        "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                        "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                        "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-RU", {"koi8-ru", "koi8-u"}},
        {"MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"CP1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
                    "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
                    "windows-1252", "x-cp1252"}},
        {"CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"CP1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
                    "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        // The WHATWG gbk decoder is the gb18030 decoder.
        {"GB18030", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
                 "x-gbk"}},
        {"GB18030", {"gb18030"}},
        {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"CP932", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"CP949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
                   "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    }};
    return table;
}

// Strips only these five ASCII characters and returns a view into the caller's text, so that text
// must outlive the result.
std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
    // The search starts at the first semicolon, which skips the media type itself. The first
    // parameter named charset wins.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t next = rest.find(';');
        std::string_view param = trim_ascii(rest.substr(0, next));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            // The size check keeps a lone quote, which is both front and back, from counting as a
            // quoted value.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // `next` counts from the start of `rest`, which is pos + 1. In "a;b;charset=x", pos 1 and
        // next 1 give 3, the second semicolon.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

// The single-byte Windows code pages, whose bytes 0x80..0x9F without a character of their own
// decode as the C1 control of the same value in the WHATWG indexes (iconv refuses them).
bool c1_fallback(const char* from) {
    // The five-character prefix covers CP1250 to CP1258.
    return std::strncmp(from, "CP125", 5) == 0 || std::strcmp(from, "CP874") == 0;
}

// The UTF-8 form of a code point below U+0800.
void append_two_byte(std::string& out, unsigned cp) {
    // For 0x81 this gives C2 81. Values below 0x80 would come out overlong, so callers pass only
    // 0x80 and up.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Converts in chunks and never fails: iconv stops at input it can't read, this loop writes a
// substitute for one byte, and conversion resumes behind it.
std::string iconv_lossy(const char* from, std::string_view body) {
    iconv_t cd = iconv_open("UTF-8", from);
    // If iconv has no such decoder, the body is read as UTF-8, with malformed parts replaced.
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(body);
    std::string out;
    // iconv takes a non-const input pointer, hence the private copy.
    std::string input(body);
    char* in = input.data();
    std::size_t in_left = input.size();
    std::array<char, 4096> chunk{};
    while (in_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Output made before an error is valid and has to be kept, so it is appended before the
        // result is examined.
        out.append(chunk.data(), chunk.size() - dst_left);
        if (rc == static_cast<std::size_t>(-1)) {
            // The chunk is merely full. iconv has already advanced `in` and `in_left`, so the next
            // round continues with an empty chunk.
            if (errno == E2BIG) continue;
            // Malformed or incomplete input: one replacement character, then go on after the byte.
            // The WHATWG decoders read a few bytes iconv refuses: gb18030's lone 0x80 is the euro
            // sign, and a Windows code page's unassigned 0x80..0x9F byte is its C1 control.
            const auto lead = static_cast<unsigned char>(*in);
            if (lead == 0x80 && std::strcmp(from, "GB18030") == 0) {
                out.append("\xE2\x82\xAC");
            } else if (lead >= 0x80 && lead <= 0x9F && c1_fallback(from)) {
                append_two_byte(out, lead);
            } else {
                out.append("\xEF\xBF\xBD");
            }
            // iconv leaves `in` at the start of the sequence it refused. Skipping just one byte
            // lets the following bytes be tried as a new character, and it guarantees that the
            // loop ends.
            ++in;
            --in_left;
            // Puts the converter back in its initial shift state, which matters for stateful
            // encodings such as ISO-2022-JP.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    // A null input asks iconv to hand over anything it still holds, since some decoders delay a
    // character that the next one might combine with. It must come after all input and before
    // iconv_close.
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    iconv_close(cd);
    return out;
}

}  // namespace

// A byte order mark outranks the charset label and is removed from the result. Without one the
// label decides, and UTF-8 is the fallback.
std::string decode_labelled_text(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
    if (body.starts_with("\xFE\xFF")) return iconv_lossy("UTF-16BE", body.substr(2));
    if (body.starts_with("\xFF\xFE")) return iconv_lossy("UTF-16LE", body.substr(2));
    // Trimmed again because charset_of removes the quotes, which may have enclosed white space.
    std::string label = ascii_lower(trim_ascii(charset_of(content_type)));
    const char* name = nullptr;
    for (const Encoding& encoding : encodings()) {
        if (std::find(encoding.labels.begin(), encoding.labels.end(), label) != encoding.labels.end()) {
            name = encoding.iconv_name;
            break;
        }
    }
    // Null stands for a UTF-8 label as well as for a missing or unknown one; all are decoded the
    // same way.
    if (name == nullptr) return utf8_lossy(body);
    // The whole body collapses into one U+FFFD, whatever its length, and an empty body stays
    // empty.
    if (std::strcmp(name, "replacement") == 0) return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (std::strcmp(name, "x-user-defined") == 0) {
        std::string out;
        for (char ch : body) {
            auto b = static_cast<unsigned char>(ch);
            if (b < 0x80) {
                out.push_back(ch);
            } else {
                // Upper bytes map one to one into the private use area: 0x80 becomes U+F780 and
                // 0xFF becomes U+F7FF.
                append_utf8(out, static_cast<char32_t>(0xF780 + (b - 0x80)));
            }
        }
        return out;
    }
    return iconv_lossy(name, body);
}


// --- surrogate halves --------------------------------------------------------------------------

namespace {

// The surrogate half encoded at `i` in generalized UTF-8, or 0.
char32_t surrogate_at(std::string_view text, std::size_t i) noexcept {
    if (i + 3 > text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    // ED also starts ordinary characters, with a second byte of 80 to 9F. Only A0 to BF there
    // makes a surrogate.
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return 0;
    // ED A0 BD gives 0xD000 | 0x800 | 0x3D, which is 0xD83D.
    return static_cast<char32_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

bool is_high(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }
// Needs a real high and low half, in that order. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
// 0x1F600.
char32_t combine(char32_t high, char32_t low) noexcept { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends `text` with its halves joined or replaced; a high half at the very end is returned
// instead of written when `hold_last` is set.
char32_t append_joined(std::string& out, std::string_view text, bool hold_last) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A half can begin only with ED, so everything up to the next one is copied unexamined.
        const std::size_t next = text.find('\xED', i);
        if (next == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, next - i));
        i = next;
        const char32_t half = surrogate_at(text, i);
        if (half == 0) {
            // Only the lead byte of an ordinary character is written here; its other bytes go out
            // with the next copied run.
            out.push_back(text[i++]);
            continue;
        }
        i += 3;
        if (is_high(half)) {
            // surrogate_at returns 0 when nothing suitable follows, and is_low rejects 0, so no
            // separate check is needed.
            if (const char32_t low = surrogate_at(text, i); is_low(low)) {
                append_utf8(out, combine(half, low));
                i += 3;
                continue;
            }
            if (hold_last && i == text.size()) return half;
        }
        // Reached by a low half without a high one before it and by a high half that can't be
        // paired. What follows is examined afresh, so of two high halves and a low one, the first
        // is replaced and the second is joined.
        out.append(kReplacement);
    }
    return 0;
}

}  // namespace

std::string join_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The result can be ignored: without holding, it is always 0.
    append_joined(out, text, false);
    return out;
}

std::string SurrogateJoiner::feed(std::string_view piece) {
    std::string out;
    // The extra four bytes leave room for a character completed from the held half, which isn't
    // counted in `piece`.
    out.reserve(piece.size() + 4);
    if (high_ != 0) {
        // ED A0 BD held from the last piece and ED B8 80 opening this one become U+1F600. The low
        // half is then removed so that append_joined doesn't replace it as a stray.
        if (const char32_t low = surrogate_at(piece, 0); is_low(low)) {
            append_utf8(out, combine(high_, low));
            piece.remove_prefix(3);
        } else if (!piece.empty()) {
            // Text that doesn't open with a low half settles the matter: the held half is
            // replaced, ahead of the new text to keep the order.
            out.append(kReplacement);
        } else {
            return out;  // an empty piece leaves the half waiting
        }
        high_ = 0;
    }
    // Stores a high half that ends this piece, or 0 when there is none to wait for.
    high_ = append_joined(out, piece, true);
    return out;
}

std::string SurrogateJoiner::finish() {
    if (high_ == 0) return {};
    // Cleared before returning, so a second call yields nothing and the object can take new text.
    high_ = 0;
    return std::string(kReplacement);
}

}  // namespace velkor::util
