/*
 * Turns the data text of one stream event into a typed frame, a frame into at most one dispatch
 * event, and a prompt with its options into the request body. parse_frame builds a Document, which
 * pairs the JSON value with the paths of repeated members, picks the variant by its tag and reads
 * the members through RecordReader, which hides whether they came by name or by position. A
 * failure at any step gives nothing for the whole frame, so frame_outcome sees only complete ones.
 * Nested records are handed their own path, so repeated names are found at the right depth.
 */
#include "vendors/rookwell_frames.hpp"

#include "vendors/tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace velkor::vendors::rookwell {

using util::Json;

namespace {

using Path = std::vector<std::string>;

// A parsed document with the paths of every object member that was given more than once.
struct Document {
    Json value;
    // The parsed value holds one entry per name and cannot show a repetition, so it is recorded
    // while parsing. A path lists the steps from the root, array positions written as decimal
    // text.
    std::set<Path> duplicates;

    [[nodiscard]] bool duplicated(Path path) const { return duplicates.contains(path); }
};

// Parses with a callback that tracks the current position. For
// {"type":"done","response":{"usage":{},"usage":{}}} the set receives the path "response",
// "usage". Repetitions do not fail the parse; RecordReader and parse_frame decide which of them
// matter, so one inside a tool's input is tolerated.
std::optional<Document> parse_document(std::string_view text) {
    struct Level {
        bool object = false;
        std::set<std::string> keys;
        std::string current;
        std::size_t next_index = 0;
    };
    // One level per open object or array. `current` is the step from that level to the value being
    // read: the latest key or the element's position.
    std::vector<Level> stack;
    std::set<Path> duplicates;
    bool too_deep = false;
    // Must run before a new level is pushed, so that the index goes to the enclosing array. In an
    // object it does nothing, because the key event has already set `current`.
    auto enter_value = [&stack]() {
        if (!stack.empty() && !stack.back().object) stack.back().current = std::to_string(stack.back().next_index++);
    };
    Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                enter_value();
                stack.push_back(Level{event == Json::parse_event_t::object_start, {}, {}, 0});
                // Only noted here; parsing runs on and the result is refused at the end.
                if (stack.size() > kMaxJsonDepth) too_deep = true;
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!stack.empty() && parsed.is_string()) {
                    Level& top = stack.back();
                    std::string key = parsed.get<std::string>();
                    // insert reports false when the name was already seen in this same object;
                    // equal names in different objects do not clash.
                    if (!top.keys.insert(key).second) {
                        Path path;
                        // Stops before the innermost level, whose `current` still holds the
                        // previous key; the repeated key is appended in its place.
                        for (std::size_t i = 0; i + 1 < stack.size(); ++i) path.push_back(stack[i].current);
                        path.push_back(key);
                        duplicates.insert(std::move(path));
                    }
                    top.current = std::move(key);
                }
                break;
            case Json::parse_event_t::value:
                enter_value();
                break;
        }
        // True keeps every value; false would drop it from the result.
        return true;
    };
    // The last argument turns exceptions off, so malformed text yields a discarded value, tested
    // next.
    Json value = Json::parse(text, callback, false);
    if (value.is_discarded() || too_deep) return std::nullopt;
    return Document{std::move(value), std::move(duplicates)};
}

// The members of one record, read either from an object (by name) or from an array form (by
// position, after `skip` leading elements). A named member given twice makes the record
// unreadable; members not named are ignored.
class RecordReader {
public:
    RecordReader(const Document& doc, const Json& value, Path path, std::vector<std::string_view> names,
                 std::size_t skip)
        : doc_(doc), value_(value), path_(std::move(path)), names_(std::move(names)), skip_(skip) {}

    // Has to hold before get is called. The object form may lack members, which get reports as
    // nullptr, but the array form needs the exact length: ["delta","hi"] has skip 1 and one name,
    // hence size 2. Any other kind of value is refused.
    [[nodiscard]] bool valid() const {
        if (value_.is_object()) {
            for (std::string_view name : names_) {
                Path p = path_;
                p.emplace_back(name);
                if (doc_.duplicated(p)) return false;
            }
            return true;
        }
        return value_.is_array() && value_.size() == skip_ + names_.size();
    }

    // The member and its path, or nullptr when it is absent.
    [[nodiscard]] const Json* get(std::size_t position, Path* path) const {
        if (value_.is_object()) {
            auto it = value_.find(names_.at(position));
            // `path` stays untouched when the member is absent, so callers use it only after a
            // non-null result.
            if (it == value_.end()) return nullptr;
            *path = path_;
            path->emplace_back(names_.at(position));
            return &*it;
        }
        *path = path_;
        // The position counts the skipped tag, matching the paths parse_document records: in
        // ["done",{}] the response is step "1", not "0".
        path->push_back(std::to_string(skip_ + position));
        return &value_.at(skip_ + position);
    }

private:
    // Both are references, so the document must outlive the reader and the pointers that get
    // returns.
    const Document& doc_;
    const Json& value_;
    Path path_;
    std::vector<std::string_view> names_;
    std::size_t skip_;
};

// Accepts only numbers held as unsigned, so -1 and 3.0 are refused; 4294967295 passes and
// 4294967296 does not, rather than being cut down to 0.
std::optional<std::uint32_t> read_u32(const Json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// In the object form a missing count stays 0, so {"prompt_tokens":12} gives 12 and 0. The array
// form must give both, as in [12,34]. A count that is present but unreadable fails the whole
// record.
std::optional<StreamUsage> read_usage(const Document& doc, const Json& value, const Path& path) {
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    RecordReader reader(doc, value, path, {"prompt_tokens", "completion_tokens"}, 0);
    if (!reader.valid()) return std::nullopt;
    StreamUsage usage;
    Path p;
    if (const Json* m = reader.get(0, &p)) {
        auto n = read_u32(*m);
        if (!n) return std::nullopt;
        usage.prompt_tokens = *n;
    }
    if (const Json* m = reader.get(1, &p)) {
        auto n = read_u32(*m);
        if (!n) return std::nullopt;
        usage.completion_tokens = *n;
    }
    return usage;
}

// An object without "usage" is a valid response with no usage, which frame_outcome later reports
// as zero counts. A malformed usage is passed up as a failure, which makes the done frame
// unreadable.
std::optional<DoneResponse> read_done_response(const Document& doc, const Json& value, const Path& path) {
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    RecordReader reader(doc, value, path, {"usage"}, 0);
    if (!reader.valid()) return std::nullopt;
    DoneResponse response;
    Path p;
    if (const Json* m = reader.get(0, &p)) {
        auto usage = read_usage(doc, *m, p);
        if (!usage) return std::nullopt;
        response.usage = *usage;
    }
    return response;
}

// Takes the nullptr of an absent member as well, so callers can pass the result of get directly.
std::optional<std::string> read_string(const Json* m) {
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// `value` is the whole frame, so paths start at the root. `skip` is 0 for an object, whose "type"
// is ignored as an unnamed member, and 1 for an array, whose first element is the tag.
std::optional<StreamFrame> read_variant(const Document& doc, std::string_view type, const Json& value,
                                        std::size_t skip) {
    Path p;
    if (type == "delta") {
        RecordReader reader(doc, value, {}, {"text"}, skip);
        if (!reader.valid()) return std::nullopt;
        auto text = read_string(reader.get(0, &p));
        if (!text) return std::nullopt;
        return StreamFrame{StreamFrame::Delta{std::move(*text)}};
    }
    if (type == "done") {
        RecordReader reader(doc, value, {}, {"response"}, skip);
        if (!reader.valid()) return std::nullopt;
        const Json* m = reader.get(0, &p);
        if (m == nullptr) return std::nullopt;
        // `p` was filled by get and leads to the response, which lets the nested readers find
        // names repeated inside it.
        auto response = read_done_response(doc, *m, p);
        if (!response) return std::nullopt;
        return StreamFrame{StreamFrame::Done{*response}};
    }
    if (type == "tool_use") {
        RecordReader reader(doc, value, {}, {"name", "input"}, skip);
        if (!reader.valid()) return std::nullopt;
        auto name = read_string(reader.get(0, &p));
        const Json* input = reader.get(1, &p);
        // Only absence fails here: the input may be any JSON value, null included, and is copied
        // into the frame unchecked.
        if (!name || input == nullptr) return std::nullopt;
        return StreamFrame{StreamFrame::ToolUse{std::move(*name), *input}};
    }
    if (type == "error") {
        RecordReader reader(doc, value, {}, {"code", "message"}, skip);
        if (!reader.valid()) return std::nullopt;
        std::optional<std::string> code;
        // An absent code and a null one both mean "no code". The array form needs the null as a
        // placeholder, as in ["error",null,"boom"], because its length must match.
        if (const Json* c = reader.get(0, &p); c != nullptr && !c->is_null()) {
            if (!c->is_string()) return std::nullopt;
            code = c->get<std::string>();
        }
        auto message = read_string(reader.get(1, &p));
        if (!message) return std::nullopt;
        return StreamFrame{StreamFrame::Error{std::move(code), std::move(*message)}};
    }
    return std::nullopt;
}

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // U+2014 with a space on each side

}  // namespace

std::optional<StreamFrame> parse_frame(std::string_view data) {
    auto doc = parse_document(data);
    if (!doc) return std::nullopt;
    const Json& value = doc->value;
    if (value.is_object()) {
        // Checked here because read_variant does not name "type" to its readers and would overlook
        // a repeated tag.
        if (doc->duplicated({"type"})) return std::nullopt;
        auto it = value.find("type");
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return read_variant(*doc, it->get_ref<const std::string&>(), value, 0);
    }
    if (value.is_array()) {
        // Testing for empty first matters: front() on an empty array is undefined.
        if (value.empty() || !value.front().is_string()) return std::nullopt;
        return read_variant(*doc, value.front().get_ref<const std::string&>(), value, 1);
    }
    return std::nullopt;
}

// The code selects both the error kind and the wording. The router's own message appears only
// without a code, for provider_http and for codes not listed; the other texts replace it with
// fixed advice. An unlisted code "quota" with message "limit reached" becomes "Rookwell: quota
// (limit reached)".
VendorError map_stream_error(const std::optional<std::string>& code, std::string_view message,
                             std::string_view provider) {
    std::string p(provider);
    std::string m(message);
    std::string dash(kDash);
    if (!code) {
        return VendorError::internal("Rookwell: " + m + dash + "is `rookwell serve` running at the configured base URL?");
    }
    const std::string& c = *code;
    if (c == "missing_api_key") {
        return VendorError::auth("Rookwell: missing_api_key for provider '" + p + "'" + dash +
                                 "add the key in the router's config, not in VELKOR");
    }
    if (c == "policy_denied") {
        return VendorError::auth("Rookwell: policy_denied" + dash + "the router's policy blocked this request (provider '" +
                                 p + "')");
    }
    if (c == "timeout") {
        return VendorError::network("Rookwell: timeout waiting on provider '" + p + "'" + dash +
                                    "check the router's downstream connectivity");
    }
    if (c == "url_blocked") {
        return VendorError::invalid_input("Rookwell: url_blocked" + dash +
                                          "custom_endpoint failed the router's URL allowlist");
    }
    if (c == "provider_http") {
        return VendorError::internal("Rookwell: provider_http" + dash + "provider '" + p +
                                     "' returned an error via the router: " + m);
    }
    return VendorError::internal("Rookwell: " + c + " (" + m + ")");
}

// Tool use, error and done end the dispatch, while a delta lets it go on. The visitor holds
// references to the arguments, which is enough because it is used within this call only.
FrameOutcome frame_outcome(const StreamFrame& frame, const DispatchId& dispatch_id, std::string_view provider) {
    struct Visitor {
        const DispatchId& id;
        std::string_view provider;
        FrameOutcome operator()(const StreamFrame::Delta& f) const {
            // The default outcome has no event and does not end the stream.
            if (f.text.empty()) return {};
            return {DispatchEvent::TextDelta{f.text}, false};
        }
        FrameOutcome operator()(const StreamFrame::ToolUse& f) const {
            return {DispatchEvent::ToolUse{f.name, f.input}, true};
        }
        FrameOutcome operator()(const StreamFrame::Error& f) const {
            VendorError error = map_stream_error(f.code, f.message, provider);
            // The false marks the error as not recoverable, whatever its code.
            return {DispatchEvent::Error{error.event_kind(), false, error.display()}, true};
        }
        FrameOutcome operator()(const StreamFrame::Done& f) const {
            StreamUsage usage = f.response.usage.value_or(StreamUsage{});
            return {DispatchEvent::Done{id, usage.prompt_tokens, usage.completion_tokens, util::SystemTime::clock::now()},
                    true};
        }
    };
    return std::visit(Visitor{dispatch_id, provider}, frame.value);
}

std::string format_f32(float value) {
    if (!std::isfinite(value)) return "null";
    std::string text = fmt::format("{}", value);
    // 1.0f is formatted as "1" and becomes "1.0"; "0.7" and "1e+20" already read as floating-point
    // numbers and stay as they are.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// Joins the members by hand, which fixes their order and keeps the temperature a 32-bit text:
// widened to double, 0.7f would print as 0.699999988079071. With no options set and the prompt
// "hi" the body is
// {"messages":[{"role":"user","content":"hi"}],"provider":"ollama","model":"llama3","stream":true}.
std::string build_route_body(std::string_view prompt, const DispatchOpts& opts) {
    util::OrderedJson messages = util::OrderedJson::array();
    for (const HistoryTurn& turn : opts.history) {
        messages.push_back(util::OrderedJson{{"role", turn.role}, {"content", turn.content}});
    }
    // The new prompt goes last, after the history in its given order.
    messages.push_back(util::OrderedJson{{"role", "user"}, {"content", std::string(prompt)}});

    // Strings must pass through the JSON writer, which adds the quotes and escapes; joined in raw,
    // a quote in a model name would break the body.
    auto str = [](std::string_view s) { return util::dump(util::OrderedJson(std::string(s))); };
    std::string body = "{\"messages\":" + util::dump(messages);
    body += ",\"provider\":" + str(opts.provider.value_or(std::string(kDefaultProvider)));
    body += ",\"model\":" + str(opts.model.value_or(std::string(kDefaultModel)));
    if (opts.max_tokens) body += ",\"max_tokens\":" + std::to_string(*opts.max_tokens);
    if (opts.temperature) body += ",\"temperature\":" + format_f32(*opts.temperature);
    // Not an option: rookwell_task reads the answer as an event stream.
    body += ",\"stream\":true";
    if (opts.timeout_sec) body += ",\"timeout_sec\":" + std::to_string(*opts.timeout_sec);
    if (opts.custom_endpoint) body += ",\"custom_endpoint\":" + str(*opts.custom_endpoint);
    if (opts.tools_enabled) body += ",\"tools\":[" + util::dump(run_shell_command_schema()) + "]";
    body += "}";
    return body;
}

}  // namespace velkor::vendors::rookwell
