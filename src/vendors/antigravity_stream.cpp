#include "vendors/antigravity_stream.hpp"

#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "vendors/json_members.hpp"

#include <algorithm>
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

namespace {

// The text delta of a line as the service escaped it: a surrogate half whose other half is on
// another line stays in its generalized UTF-8 form.
std::optional<std::string> raw_line_delta(std::string_view line) {
    if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
    std::string_view rest = util::trim_unicode(line.substr(5));
    util::StrictJsonOptions options;
    options.reject_duplicate_keys = false;
    options.keep_lone_surrogates = true;
    auto parsed = util::parse_json_strict(rest, options);
    if (!parsed) return std::nullopt;
    if (const std::string* text = string_member(*parsed, "text")) return *text;
    const Json* choices = member(*parsed, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
    const Json* delta = member(choices->front(), "delta");
    if (delta == nullptr) return std::nullopt;
    return text_member(*delta, "content");
}

}  // namespace

std::optional<std::string> line_delta(std::string_view line) {
    auto text = raw_line_delta(line);
    if (text) *text = util::join_surrogates(*text);
    return text;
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
        if (auto text = raw_line_delta(line)) {
            if (std::string ready = halves_.feed(*text); !ready.empty()) out.push_back(std::move(ready));
        }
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
    if (!stopped_at_done_) {
        buffer_ += tail;
        scan(out, true);
        buffer_.clear();
    }
    // A surrogate half still waiting for its other half at the end becomes U+FFFD.
    if (std::string rest = halves_.finish(); !rest.empty()) out.push_back(std::move(rest));
    return out;
}

}  // namespace velkor::vendors::antigravity
