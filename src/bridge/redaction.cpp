/*
 * Replaces the values that follow secret-looking keys in a text, line by line, with a short hash
 * marker. redact_secrets splits the text and passes each line to redact_line, which collects a
 * span for every key occurrence, sorts the spans and rebuilds the line in one pass. Keys are
 * searched in a lowercased copy, while values are cut from the original line, so both must keep
 * the same length and offsets.
 */
#include "bridge/redaction.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace velkor::bridge {

namespace {

constexpr std::array<std::string_view, 15> kSecretKeys = {
    "password", "passwd",      "pwd",         "secret",        "api_key",    "apikey", "api-key", "token",
    "authorization", "auth_token", "access_key", "private_key", "client_secret", "session_id", "cookie"};

// Changes only A to Z and never the length, so an offset found in the result is valid in the
// original. Bytes of UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only a value without an opening quote ends here; a quoted one may contain spaces.
bool is_value_end(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The value span starting at `start`: a quoted value up to and including its closing quote (or
// the line's end), else up to the first white space.
std::size_t span_end(std::string_view line, std::size_t start) {
    // Needs start < line.size(), which both calls in value_after check first. The result equals
    // start when the value begins with white space, and the caller takes that as no value.
    const char first = line[start];
    if (first == '"' || first == '\'') {
        const auto close = line.find(first, start + 1);
        return close == std::string_view::npos ? line.size() : close + 1;
    }
    std::size_t end = start;
    while (end < line.size() && !is_value_end(line[end])) ++end;
    return end;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// The value span for the key occurrence ending at `key_end`, if any.
std::optional<Span> value_after(std::string_view line, std::string_view lower, std::size_t key_end) {
    // This form is tried before the separator. In "Authorization: Bearer abc" the separator rule
    // alone would pick the word "Bearer" and leave "abc" readable. The 7 added below is the length
    // of "bearer ".
    const auto bearer = lower.find("bearer ", key_end);
    if (bearer != std::string_view::npos) {
        const std::size_t start = bearer + 7;
        if (start < line.size()) {
            const std::size_t end = span_end(line, start);
            if (end > start) return Span{start, end};
        }
    }
    // The search skips whatever stands between key and separator, such as the closing quote in
    // "password": "x y", where the span then covers the quoted value with both quotes.
    const auto sep = lower.find_first_of("=:", key_end);
    if (sep == std::string_view::npos) return std::nullopt;
    std::size_t start = sep + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    if (start >= line.size()) return std::nullopt;
    const std::size_t end = span_end(line, start);
    if (end == start) return std::nullopt;
    return Span{start, end};
}

std::string redact_line(std::string_view line) {
    const std::string lower = ascii_lower(line);
    std::vector<Span> spans;
    for (const std::string_view key : kSecretKeys) {
        // Keys may lie within one another: "auth_token=abc" matches both "auth_token" and "token",
        // and both give the span 11 to 14. The loop below drops the repeat.
        for (std::size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
            if (auto span = value_after(line, lower, at + key.size())) spans.push_back(*span);
        }
    }
    if (spans.empty()) return std::string(line);
    // Spans with the same start are ordered longest first, so the widest one is replaced and the
    // shorter ones are skipped.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::string out;
    // A marker has 34 characters (17 of prefix, 16 digits, one bracket), so this reservation
    // covers the longest possible result.
    out.reserve(line.size() + spans.size() * 35);
    std::size_t pos = 0;
    for (const Span& s : spans) {
        if (s.begin < pos) continue;  // inside (or overlapping) a span already replaced
        out.append(line.substr(pos, s.begin - pos));
        out += redaction_marker(line.substr(s.begin, s.end - s.begin));
        pos = s.end;
    }
    out.append(line.substr(pos));
    return out;
}

}  // namespace

std::string redaction_marker(std::string_view value) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(value.data()), value.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string marker = "[REDACTED-SHA256:";
    // Eight of the 32 digest bytes give 16 digits, high half of each byte first. Equal values give
    // equal markers, so repeats can still be recognised.
    for (std::size_t i = 0; i < 8; ++i) {
        marker += kHex[digest[i] >> 4];
        marker += kHex[digest[i] & 15];
    }
    marker += ']';
    return marker;
}

std::string redact_secrets(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // "a\r\nb\n" gives the lines "a" and "b": after the last break start equals the size and no
    // empty line is added. A last line without a break keeps its "\r".
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += redact_line(lines[i]);
    }
    return out;
}

}  // namespace velkor::bridge
