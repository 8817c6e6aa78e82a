#include "vendors/antigravity_stream.hpp"

#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velkor::vendors::antigravity {

using util::Json;

std::string build_request_body(std::string_view prompt, const DispatchOpts& opts) {
    Json body = Json::object();
    body["max_tokens"] = opts.max_tokens.value_or(kDefaultMaxTokens);
    body["model"] = opts.model.value_or(std::string(kDefaultModel));
    body["prompt"] = std::string(prompt);
    body["stream"] = true;
    // nlohmann writes a non-finite number as null and a double in its shortest round-trip form.
    body["temperature"] = static_cast<double>(opts.temperature.value_or(kDefaultTemperature));
    return util::dump(body);
}

bool valid_header_value(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto b = static_cast<unsigned char>(ch);
        return b == 0x09 || (b >= 0x20 && b <= 0x7E) || b >= 0x80;
    });
}

std::optional<std::string> line_delta(std::string_view line) {
    if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
    std::string_view rest = util::trim_unicode(line.substr(5));
    auto parsed = util::parse_json_strict(rest, util::StrictJsonOptions{kMaxJsonDepth, false});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;
    if (auto it = doc.find("text"); it != doc.end() && it->is_string()) return it->get<std::string>();
    auto choices = doc.find("choices");
    if (choices == doc.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const Json& first = choices->front();
    if (!first.is_object()) return std::nullopt;
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return std::nullopt;
    auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
}

void StreamScanner::scan(std::vector<std::string>& out, bool at_end) {
    stopped_at_done_ = false;
    std::size_t start = 0;
    while (true) {
        std::size_t lf = buffer_.find('\n', start);
        std::string_view line;
        std::size_t next = 0;
        if (lf != std::string::npos) {
            line = std::string_view(buffer_).substr(start, lf - start);
            next = lf + 1;
        } else if (at_end && start < buffer_.size()) {
            line = std::string_view(buffer_).substr(start);
            next = buffer_.size();
        } else {
            break;
        }
        start = next;
        line = util::trim_unicode(line);
        if (line.empty() || line.substr(0, std::min<std::size_t>(5, line.size())) != "data:") continue;
        if (util::trim_unicode(line.substr(5)) == "[DONE]") {
            stopped_at_done_ = true;
            break;
        }
        if (auto text = line_delta(line)) out.push_back(std::move(*text));
    }
    buffer_.erase(0, start);
}

std::vector<std::string> StreamScanner::feed(std::string_view bytes) {
    buffer_ += decoder_.feed(bytes);
    std::vector<std::string> out;
    scan(out, false);
    return out;
}

std::vector<std::string> StreamScanner::finish() {
    std::vector<std::string> out;
    std::string tail = decoder_.finish();
    // After "[DONE]" the rest of the buffer waits for a further chunk; the end of the stream is not one.
    if (stopped_at_done_) return out;
    buffer_ += tail;
    scan(out, true);
    buffer_.clear();
    return out;
}

namespace {

struct Encoding {
    const char* iconv_name;  // nullptr: UTF-8
    std::vector<std::string_view> labels;
};

// WHATWG Encoding Standard labels, each with the iconv name of its decoder.
const std::array<Encoding, 40>& encodings() {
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

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t next = rest.find(';');
        std::string_view param = trim_ascii(rest.substr(0, next));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

// The single-byte Windows code pages, whose bytes 0x80..0x9F without a character of their own
// decode as the C1 control of the same value in the WHATWG indexes (iconv refuses them).
bool c1_fallback(const char* from) {
    return std::strncmp(from, "CP125", 5) == 0 || std::strcmp(from, "CP874") == 0;
}

// The UTF-8 form of a code point below U+0800.
void append_two_byte(std::string& out, unsigned cp) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

std::string iconv_lossy(const char* from, std::string_view body) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return util::utf8_lossy(body);
    std::string out;
    std::string input(body);
    char* in = input.data();
    std::size_t in_left = input.size();
    std::array<char, 4096> chunk{};
    while (in_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
        if (rc == static_cast<std::size_t>(-1)) {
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
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    iconv_close(cd);
    return out;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return util::utf8_lossy(body.substr(3));
    if (body.starts_with("\xFE\xFF")) return iconv_lossy("UTF-16BE", body.substr(2));
    if (body.starts_with("\xFF\xFE")) return iconv_lossy("UTF-16LE", body.substr(2));
    std::string label = ascii_lower(trim_ascii(charset_of(content_type)));
    const char* name = nullptr;
    for (const Encoding& encoding : encodings()) {
        if (std::find(encoding.labels.begin(), encoding.labels.end(), label) != encoding.labels.end()) {
            name = encoding.iconv_name;
            break;
        }
    }
    if (name == nullptr) return util::utf8_lossy(body);
    if (std::strcmp(name, "replacement") == 0) return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (std::strcmp(name, "x-user-defined") == 0) {
        std::string out;
        for (char ch : body) {
            auto b = static_cast<unsigned char>(ch);
            if (b < 0x80) {
                out.push_back(ch);
            } else {
                char32_t c = 0xF780 + (b - 0x80);
                out.push_back(static_cast<char>(0xE0 | (c >> 12)));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }
    return iconv_lossy(name, body);
}

}  // namespace velkor::vendors::antigravity
