/*
 * Turns the text of a chat-completions stream into typed deltas and builds the request that starts
 * such a stream. parse_sse_event splits an event into lines, parses each data payload with
 * parse_json and hands the value to extract_delta. accumulate_tool_calls then works on a list of
 * those deltas, which the caller must pass in arrival order because argument pieces are simply
 * appended. No state is kept between calls, so a text cut inside a surrogate pair is passed on
 * unjoined and must be joined by whoever puts the pieces together.
 */
#include "vendors/deepseek_stream.hpp"

#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "vendors/json_members.hpp"
#include "vendors/tools.hpp"

namespace velkor::vendors::deepseek {

using util::Json;

namespace {

// An empty string counts as absent, so a chunk with "content":"" yields no text at all.
std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// One JSON document from the service; nesting is bounded so a hostile chunk cannot exhaust the
// stack of whoever later walks the value. In a chunk, a surrogate escape whose other half is in
// another chunk is kept for the stream to pair; a whole document (the joined tool arguments)
// cannot be cut that way and keeps none.
std::optional<Json> parse_json(std::string_view text, bool chunk = true) {
    util::StrictJsonOptions options;
    // A repeated key does not make a chunk unreadable.
    options.reject_duplicate_keys = false;
    options.keep_lone_surrogates = chunk;
    auto value = util::parse_json_strict(text, options);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A text member that is not streamed piece by piece: its halves are paired or replaced at once.
std::optional<std::string> whole_text(std::optional<std::string> s) {
    if (s) *s = util::join_surrogates(*s);
    return s;
}

}  // namespace

// Reads the first choice only. Members that are missing or of another shape leave their fields
// unset instead of failing. Usage and error are looked up outside the choices, so a chunk with
// "choices":[] can still deliver token counts.
ParsedDelta extract_delta(const Json& chunk) {
    ParsedDelta delta;
    if (const Json* choices = member(chunk, "choices"); choices != nullptr && choices->is_array() && !choices->empty()) {
        const Json& choice = choices->front();
        if (const Json* d = member(choice, "delta")) {
            delta.content = non_empty(text_member(*d, "content"));
            delta.reasoning = non_empty(text_member(*d, "reasoning_content"));
            if (const Json* calls = member(*d, "tool_calls"); calls != nullptr && calls->is_array()) {
                for (const Json& call : *calls) {
                    ToolCallDelta fragment;
                    // Fragments sent without an index all count towards call 0.
                    fragment.index = unsigned_member(call, "index").value_or(0);
                    fragment.id = whole_text(text_member(call, "id"));
                    if (const Json* fn = member(call, "function")) {
                        fragment.name = whole_text(text_member(*fn, "name"));
                        // Left unjoined, unlike id and name: the second half of a pair may be in
                        // the next fragment, and replacing the first half here would lose the
                        // character.
                        fragment.arguments = text_member(*fn, "arguments");
                    }
                    delta.tool_calls.push_back(std::move(fragment));
                }
            }
        }
        // Not passed through non_empty, so an empty reason stays distinct from a missing one.
        delta.finish_reason = whole_text(text_member(choice, "finish_reason"));
    }
    if (const Json* usage = member(chunk, "usage")) {
        if (auto n = unsigned_member(*usage, "prompt_tokens")) delta.prompt_tokens = static_cast<std::uint32_t>(*n);
        if (auto n = unsigned_member(*usage, "completion_tokens")) {
            delta.completion_tokens = static_cast<std::uint32_t>(*n);
        }
    }
    if (const Json* error = member(chunk, "error")) delta.error_message = whole_text(text_member(*error, "message"));
    return delta;
}

std::vector<ParsedDelta> parse_sse_chunk(std::string_view text) { return parse_sse_event(text).deltas; }

ParsedEvent parse_sse_event(std::string_view text) {
    ParsedEvent parsed;
    auto& out = parsed.deltas;
    bool saw_data = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        // Trimming also drops the carriage return of a CRLF line ending.
        line = util::trim_unicode(line);
        if (line.size() < 5 || line.substr(0, 5) != "data:") continue;
        // Set before the payload is looked at, so even an empty data line rules out reading the
        // text as plain JSON below.
        saw_data = true;
        std::string_view payload = util::trim_unicode(line.substr(5));
        if (payload.empty()) continue;
        if (payload == "[DONE]") {
            ParsedDelta done;
            done.done = true;
            out.push_back(std::move(done));
            continue;
        }
        if (auto value = parse_json(payload)) out.push_back(extract_delta(*value));
        else ++parsed.unreadable;
    }
    if (saw_data) return parsed;
    std::string_view whole = util::trim_unicode(text);
    if (whole.empty()) return parsed;
    // A bare body such as {"error":{"message":"busy"}} becomes one delta with error_message
    // "busy".
    if (auto value = parse_json(whole)) out.push_back(extract_delta(*value));
    else ++parsed.unreadable;
    return parsed;
}

std::optional<std::vector<ToolCall>> accumulate_tool_calls(const std::vector<ParsedDelta>& deltas) {
    struct Partial {
        std::string arguments;
        std::optional<std::string> name;
    };
    std::vector<Partial> partials;
    bool finished = false;
    for (const ParsedDelta& delta : deltas) {
        for (const ToolCallDelta& fragment : delta.tool_calls) {
            if (fragment.index >= kMaxToolCallIndex) continue;
            auto index = static_cast<std::size_t>(fragment.index);
            // Resizing can move the slots, so the reference is taken only afterwards. The bound
            // above keeps the list to 128 slots.
            if (partials.size() <= index) partials.resize(index + 1);
            Partial& entry = partials[index];
            // A later name replaces the earlier one, while arguments grow: {"a": followed by 1}
            // gives {"a":1}.
            if (fragment.name) entry.name = *fragment.name;
            if (fragment.arguments) entry.arguments += *fragment.arguments;
        }
        // Checked after the delta's own fragments are merged, so those sent along with the finish
        // reason still count.
        if (delta.finish_reason && *delta.finish_reason == "tool_calls") {
            finished = true;
            break;
        }
    }
    if (!finished) return std::nullopt;
    std::vector<ToolCall> calls;
    calls.reserve(partials.size());
    for (Partial& entry : partials) {
        ToolCall call;
        call.name = entry.name.value_or("");
        // The fragments are joined first, so a character whose escaped pair they split is whole.
        std::string arguments = util::join_surrogates(entry.arguments);
        if (auto value = parse_json(arguments, false)) {
            call.input = std::move(*value);
        } else {
            // Arguments that are not valid JSON are kept as text under "raw_arguments", so the
            // call still reaches the caller.
            call.input = Json{{"raw_arguments", std::move(arguments)}};
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

Json build_request_body(std::string_view prompt, const DispatchOpts& opts) {
    Json messages = Json::array();
    for (const HistoryTurn& turn : opts.history) {
        messages.push_back(Json{{"role", turn.role}, {"content", turn.content}});
    }
    // The new prompt goes last, after the history in its given order.
    messages.push_back(Json{{"role", "user"}, {"content", std::string(prompt)}});
    Json body = Json::object();
    body["model"] = opts.model.value_or(std::string(kDefaultModel));
    body["messages"] = std::move(messages);
    body["stream"] = true;
    // Asks for the token counts that extract_delta reads from "usage".
    body["stream_options"] = Json{{"include_usage", true}};
    if (opts.tools_enabled) {
        body["tools"] = Json::array({run_shell_command_schema()});
        body["tool_choice"] = "auto";
    }
    return body;
}

}  // namespace velkor::vendors::deepseek
