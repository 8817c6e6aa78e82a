/*
 * Checks three functions that need no server or event loop: parse_sse_chunk turns stream text into
 * ParsedDelta values, accumulate_tool_calls folds a list of those into finished tool calls, and
 * build_request_body produces the JSON request. The tool-call tests build deltas by hand with
 * fragment and finish, or feed parser output straight into the accumulator. Unreadable input is
 * expected to be skipped or kept as raw text, not to raise an error.
 */
#include "vendors/deepseek_stream.hpp"

#include <gtest/gtest.h>

namespace velkor::vendors::deepseek {
namespace {

using util::Json;

ParsedDelta done_delta() {
    ParsedDelta d;
    d.done = true;
    return d;
}

TEST(DeepSeekParse, DataLinesMarkersAndSkippedLines) {
    // The space after the colon is optional, but the marker is case-sensitive: [done] does not
    // count as the end, is not valid JSON either, and so yields nothing.
    EXPECT_EQ(parse_sse_chunk("data: [DONE]\n\n"), std::vector<ParsedDelta>{done_delta()});
    EXPECT_EQ(parse_sse_chunk("data:[DONE]"), std::vector<ParsedDelta>{done_delta()});
    EXPECT_TRUE(parse_sse_chunk("data: [done]\n").empty());
    // Upper-case prefix, event names and comments are skipped; broken JSON does not hide its neighbours.
    auto deltas = parse_sse_chunk(
        "DATA: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"
        "event: message\n"
        ": keep-alive\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n"
        "data: {broken\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}");
    // Of the six lines, the fourth and the last give deltas; the fourth ends in CRLF and the last
    // has no newline at all.
    ASSERT_EQ(deltas.size(), 2U);
    EXPECT_EQ(deltas[0].content, "a");
    EXPECT_EQ(deltas[1].content, "b");
    // An empty payload counts as a data line: no fallback to the whole-text parse.
    EXPECT_TRUE(parse_sse_chunk("data:").empty());
    // No data line at all: the whole text as one plain JSON chunk.
    auto plain = parse_sse_chunk("  {\"choices\":[{\"delta\":{\"content\":\"p\"}}]}  ");
    ASSERT_EQ(plain.size(), 1U);
    EXPECT_EQ(plain[0].content, "p");
    EXPECT_TRUE(parse_sse_chunk(" \n\t").empty());
    EXPECT_TRUE(parse_sse_chunk("not json").empty());
}

TEST(DeepSeekParse, ExtractsFieldsByType) {
    // Wraps the JSON in a data line and expects one delta. The fallback value keeps a failed parse
    // from indexing an empty vector.
    auto one = [](const char* json) {
        auto d = parse_sse_chunk(std::string("data: ") + json);
        EXPECT_EQ(d.size(), 1U);
        return d.empty() ? ParsedDelta{} : d[0];
    };
    // Empty content is dropped to nullopt, while an empty finish_reason is kept as an empty
    // string.
    ParsedDelta empty = one(R"({"choices":[{"delta":{"content":""},"finish_reason":""}]})");
    EXPECT_EQ(empty.content, std::nullopt);
    EXPECT_EQ(empty.finish_reason, "");

    ParsedDelta usage = one(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30}})");
    ParsedDelta expected;
    expected.prompt_tokens = 12;
    expected.completion_tokens = 30;
    EXPECT_EQ(usage, expected);
    // Negative and fractional counts are read as absent, not rounded or wrapped.
    ParsedDelta bad_usage = one(R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})");
    EXPECT_EQ(bad_usage.prompt_tokens, std::nullopt);
    EXPECT_EQ(bad_usage.completion_tokens, std::nullopt);
    // 4294967301 is 4294967296 + 5, so 5 is what remains.
    EXPECT_EQ(one(R"({"usage":{"prompt_tokens":4294967301}})").prompt_tokens, 5U);  // low 32 bits

    EXPECT_EQ(one(R"({"error":{"message":"overloaded"}})").error_message, "overloaded");
    EXPECT_EQ(one(R"({"error":{"code":7}})").error_message, std::nullopt);

    ParsedDelta two = one(R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})");
    EXPECT_EQ(two.content, "first");

    ParsedDelta both = one(R"({"choices":[{"delta":{"content":"c","reasoning_content":"r"}}]})");
    EXPECT_EQ(both.content, "c");
    EXPECT_EQ(both.reasoning, "r");

    // A fragment without an index falls to index 0, and the negative index -3 leaves the entry
    // equal to a default one.
    ParsedDelta calls = one(
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"n","arguments":"{"}},)"
        R"({"function":{"arguments":"x"}},{"index":-3}]}}]})");
    ASSERT_EQ(calls.tool_calls.size(), 3U);
    EXPECT_EQ(calls.tool_calls[0], (ToolCallDelta{1, "c1", "n", "{"}));
    EXPECT_EQ(calls.tool_calls[1], (ToolCallDelta{0, std::nullopt, std::nullopt, "x"}));
    EXPECT_EQ(calls.tool_calls[2], (ToolCallDelta{}));
}

// The id stays unset, because these tests join fragments by index alone.
ParsedDelta fragment(std::uint64_t index, std::optional<std::string> name, std::optional<std::string> args) {
    ParsedDelta d;
    d.tool_calls.push_back(ToolCallDelta{index, std::nullopt, std::move(name), std::move(args)});
    return d;
}
ParsedDelta finish(const char* reason) {
    ParsedDelta d;
    d.finish_reason = reason;
    return d;
}

TEST(DeepSeekToolCalls, Accumulates) {
    // Fragments with the same index are joined in order before parsing: {"command": and "ls -la"}
    // become one object.
    auto calls = accumulate_tool_calls({fragment(0, "run_shell_command", "{\"command\":"),
                                        fragment(0, std::nullopt, "\"ls -la\"}"), finish("tool_calls")});
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 1U);
    EXPECT_EQ((*calls)[0], (ToolCall{"run_shell_command", Json{{"command", "ls -la"}}}));

    // A gap in the indices gives empty calls with raw_arguments "".
    calls = accumulate_tool_calls({fragment(2, "real", "{}"), finish("tool_calls")});
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 3U);
    EXPECT_EQ((*calls)[0], (ToolCall{"", Json{{"raw_arguments", ""}}}));
    EXPECT_EQ((*calls)[1], (ToolCall{"", Json{{"raw_arguments", ""}}}));
    EXPECT_EQ((*calls)[2], (ToolCall{"real", Json::object()}));

    // Non-JSON arguments, a bare number, a renamed call; fragments after the finish are ignored.
    calls = accumulate_tool_calls({fragment(0, "a", "ls -la | wc"), fragment(1, "b", "42"), fragment(1, "c", ""),
                                   finish("tool_calls"), fragment(2, "late", "{}")});
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 2U);
    EXPECT_EQ((*calls)[0].input, (Json{{"raw_arguments", "ls -la | wc"}}));
    // Index 1 receives 42 and then an empty piece, which join to the text 42 and parse as a
    // number. The later name c replaces b instead of being appended.
    EXPECT_EQ((*calls)[1], (ToolCall{"c", Json(42)}));

    // Without a tool_calls finish the result is nullopt; with one but no fragments it is an empty
    // list. The two must stay distinct, or an ordinary answer would look like a finished call
    // list.
    EXPECT_EQ(accumulate_tool_calls({fragment(0, "a", "{}"), finish("stop")}), std::nullopt);
    EXPECT_EQ(accumulate_tool_calls({fragment(0, "a", "{}")}), std::nullopt);
    EXPECT_EQ(accumulate_tool_calls({finish("tool_calls")}), std::vector<ToolCall>{});
}

TEST(DeepSeekToolCalls, HostileIndexCannotSizeMemory) {
    // Filling the gaps up to index 4000000000 would need that many entries, and
    // 18446744073709551615 + 1 wraps to 0 in 64 bits. Both fragments are dropped, and the one at
    // index 0 survives.
    auto deltas = parse_sse_chunk(
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":4000000000,"function":{"name":"x","arguments":"{}"}},)"
        R"({"index":18446744073709551615,"function":{"name":"y"}},{"index":0,"function":{"name":"ok","arguments":"{}"}}]},)"
        R"("finish_reason":"tool_calls"}]})");
    ASSERT_EQ(deltas.size(), 1U);
    auto calls = accumulate_tool_calls(deltas);
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 1U);
    EXPECT_EQ((*calls)[0].name, "ok");
}

TEST(DeepSeekToolCalls, DeeplyNestedArgumentsStayRawText) {
    // A parser that recurses once per bracket could exhaust the stack here. The 100000 unclosed
    // brackets must come back unchanged as text, while 100 balanced levels still parse into an
    // array.
    std::string deep(100000, '[');
    auto calls = accumulate_tool_calls({fragment(0, "n", deep), finish("tool_calls")});
    ASSERT_TRUE(calls);
    EXPECT_EQ((*calls)[0].input, (Json{{"raw_arguments", deep}}));
    std::string ok = std::string(100, '[') + std::string(100, ']');
    calls = accumulate_tool_calls({fragment(0, "n", ok), finish("tool_calls")});
    EXPECT_TRUE((*calls)[0].input.is_array());
    EXPECT_TRUE(parse_sse_chunk("data: " + deep).empty());
}

TEST(DeepSeekBody, MembersModelAndMessages) {
    DispatchOpts opts;
    EXPECT_EQ(util::dump(build_request_body("hi", opts)),
              R"({"messages":[{"content":"hi","role":"user"}],"model":"deepseek-coder","stream":true,)"
              R"("stream_options":{"include_usage":true}})");
    // History goes before the new prompt. temperature, max_tokens and provider are set as well,
    // yet the expected body has none of them.
    opts.history = {{"user", "q"}, {"assistant", "a"}};
    opts.model = "deepseek-chat";
    opts.temperature = 0.2F;
    opts.max_tokens = 9;
    opts.provider = "p";
    EXPECT_EQ(util::dump(build_request_body("next", opts)),
              R"({"messages":[{"content":"q","role":"user"},{"content":"a","role":"assistant"},)"
              R"({"content":"next","role":"user"}],"model":"deepseek-chat","stream":true,)"
              R"("stream_options":{"include_usage":true}})");
    opts.tools_enabled = true;
    Json body = build_request_body("x", opts);
    EXPECT_EQ(body["tool_choice"], "auto");
    ASSERT_EQ(body["tools"].size(), 1U);
    EXPECT_EQ(body["tools"][0]["function"]["name"], "run_shell_command");
    // Four members as before, plus tools and tool_choice.
    EXPECT_EQ(body.size(), 6U);
}

}  // namespace
}  // namespace velkor::vendors::deepseek
