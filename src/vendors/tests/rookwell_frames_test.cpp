/*
 * Checks three functions that need no network: parse_frame turns one payload into a StreamFrame or
 * nothing, frame_outcome turns a frame into an optional event and a flag that ends the stream, and
 * build_route_body writes the request text. Parsing and mapping are tested apart, so the outcome
 * tests build their frames by hand instead of from JSON. Most cases sit in tables that print or
 * compare whole values, and a new rule is added as one more row.
 */
#include "vendors/rookwell_frames.hpp"

#include <gtest/gtest.h>

namespace velkor::vendors::rookwell {
namespace {

using util::Json;
using F = StreamFrame;

// Members may come in any order, with blanks around the object and unknown members among them. A
// count missing from usage reads as 0, so prompt_tokens 12 alone gives {12, 0}, while an empty
// response equals a default Done.
TEST(RookwellFrames, ReadableFrames) {
    struct Case {
        const char* data;
        StreamFrame frame;
    };
    const Case cases[] = {
        {R"({"type":"delta","text":"Hel"})", {F::Delta{"Hel"}}},
        {R"( {"text":" ","index":3,"type":"delta","id":null} )", {F::Delta{" "}}},
        {R"({"type":"done","response":{}})", {F::Done{}}},
        {R"({"type":"done","response":{"usage":{"prompt_tokens":12}}})", {F::Done{DoneResponse{StreamUsage{12, 0}}}}},
        {R"({"type":"done","response":{"usage":{"prompt_tokens":5,"completion_tokens":4294967295}}})",
         {F::Done{DoneResponse{StreamUsage{5, 4294967295U}}}}},
        {R"({"type":"tool_use","name":"run_shell_command","input":{"command":"ls"}})",
         {F::ToolUse{"run_shell_command", Json{{"command", "ls"}}}}},
        {R"({"type":"tool_use","name":"n","input":null})", {F::ToolUse{"n", Json(nullptr)}}},
        {R"({"type":"error","message":"m"})", {F::Error{std::nullopt, "m"}}},
        {R"({"type":"error","code":null,"message":"m"})", {F::Error{std::nullopt, "m"}}},
        {R"({"type":"error","code":"timeout","message":"m"})", {F::Error{"timeout", "m"}}},
        // Unknown members may repeat; the array form carries members by position.
        {R"({"type":"delta","x":1,"x":2,"text":"t"})", {F::Delta{"t"}}},
        {R"(["delta","t"])", {F::Delta{"t"}}},
        {R"(["error",null,"m"])", {F::Error{std::nullopt, "m"}}},
        {R"(["done",{"usage":[1,2]}])", {F::Done{DoneResponse{StreamUsage{1, 2}}}}},
    };
    for (const auto& c : cases) {
        auto frame = parse_frame(c.data);
        // Has to stop the test here, since the next line dereferences the optional.
        ASSERT_TRUE(frame) << c.data;
        EXPECT_EQ(*frame, c.frame) << c.data;
    }
}

// The near misses of the readable table. Counts must fit 32 unsigned bits: 4294967295 is read
// there and 4294967296 is refused here. A known member may not repeat, at the top or inside usage.
// In the array form an absent code still needs its place, so ["error",null,"m"] is read and
// ["error","m"] is not.
TEST(RookwellFrames, UnreadableFrames) {
    const char* cases[] = {
        R"({"type":"delta"})",
        R"({"type":"delta","text":null})",
        R"({"type":"ping"})",
        R"({"text":"a"})",
        "not json",
        R"({"type":"delta","text":"a"} x)",
        R"({"type":"done"})",
        R"({"type":"done","response":{"usage":null}})",
        R"({"type":"done","response":{"usage":{"completion_tokens":-1}}})",
        R"({"type":"done","response":{"usage":{"completion_tokens":4294967296}}})",
        R"({"type":"done","response":{"usage":{"completion_tokens":1.5}}})",
        R"({"type":"done","response":{"usage":{"prompt_tokens":null}}})",
        R"({"type":"tool_use","name":"n"})",
        R"({"type":"error","code":"timeout"})",
        R"({"type":"error","code":5,"message":"m"})",
        R"({"type":"delta","text":"a","text":"b"})",
        R"({"type":"delta","type":"delta","text":"a"})",
        R"({"type":"done","response":{"usage":{"prompt_tokens":1,"prompt_tokens":2}}})",
        R"(["delta"])",
        R"(["error","m"])",
        R"([])",
        R"("delta")",
        R"({"type":7,"text":"a"})",
    };
    // The brackets balance and a tool's input may be an array, so the 200 levels of nesting are
    // what makes this frame unreadable.
    std::string deep = R"({"type":"tool_use","name":"n","input":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(parse_frame(deep), std::nullopt);
    for (const char* data : cases) EXPECT_EQ(parse_frame(data), std::nullopt) << data;
}

// The code picks both the kind and the wording, and it is matched by case: "Timeout" gets the
// general form that "abc" gets. The frame's own message "m" shows up only for provider_http, for
// unknown codes and when there is no code.
TEST(RookwellFrames, ErrorMapping) {
    struct Case {
        std::optional<std::string> code;
        ErrorKind kind;
        std::string message;
    };
    // An em dash in UTF-8 between spaces. The trailing space also ends the last hex escape, which
    // would otherwise take in a following letter such as the "a" of "add".
    const std::string d = " \xE2\x80\x94 ";
    const Case cases[] = {
        {"missing_api_key", ErrorKind::Auth,
         "authentication failed: Rookwell: missing_api_key for provider 'ollama'" + d +
             "add the key in the router's config, not in VELKOR"},
        {"policy_denied", ErrorKind::Auth,
         "authentication failed: Rookwell: policy_denied" + d +
             "the router's policy blocked this request (provider 'ollama')"},
        {"timeout", ErrorKind::Network,
         "network error: Rookwell: timeout waiting on provider 'ollama'" + d + "check the router's downstream connectivity"},
        {"url_blocked", ErrorKind::InvalidInput,
         "invalid input: Rookwell: url_blocked" + d + "custom_endpoint failed the router's URL allowlist"},
        {"provider_http", ErrorKind::VendorInternal,
         "vendor internal error: Rookwell: provider_http" + d +
             "provider 'ollama' returned an error via the router: m"},
        {"abc", ErrorKind::VendorInternal, "vendor internal error: Rookwell: abc (m)"},
        {"Timeout", ErrorKind::VendorInternal, "vendor internal error: Rookwell: Timeout (m)"},
        {std::nullopt, ErrorKind::VendorInternal,
         "vendor internal error: Rookwell: m" + d + "is `rookwell serve` running at the configured base URL?"},
    };
    for (const auto& c : cases) {
        FrameOutcome out = frame_outcome(StreamFrame{F::Error{c.code, "m"}}, "id", "ollama");
        ASSERT_TRUE(out.event);
        EXPECT_TRUE(out.ends);
        EXPECT_EQ(out.event->as<DispatchEvent::Error>(), (DispatchEvent::Error{c.kind, false, c.message}));
    }
}

TEST(RookwellFrames, Outcomes) {
    // An empty delta gives no event, but a single space is real text and must get through
    // unchanged.
    EXPECT_FALSE(frame_outcome({F::Delta{""}}, "id", "p").event);
    auto delta = frame_outcome({F::Delta{" "}}, "id", "p");
    EXPECT_EQ(delta.event->as<DispatchEvent::TextDelta>().text, " ");
    EXPECT_FALSE(delta.ends);
    auto tool = frame_outcome({F::ToolUse{"n", Json(nullptr)}}, "id", "p");
    // A tool call ends the stream by itself, and its null input is handed on as null.
    EXPECT_TRUE(tool.ends);
    EXPECT_EQ(tool.event->as<DispatchEvent::ToolUse>().input, Json(nullptr));
    // The frame carries no id, so Done takes the one given by the caller.
    auto done = frame_outcome({F::Done{DoneResponse{StreamUsage{5, 2}}}}, "d1", "p");
    EXPECT_TRUE(done.ends);
    const auto& d = done.event->as<DispatchEvent::Done>();
    EXPECT_EQ(d.dispatch_id, "d1");
    EXPECT_EQ(d.usage_in, 5U);
    EXPECT_EQ(d.usage_out, 2U);
}

// The bodies are compared as text, so the order of members counts as well as their values. Options
// left unset are omitted, except that provider and model fall back to defaults.
TEST(RookwellBody, MemberOrderAndOptionalMembers) {
    DispatchOpts opts;
    opts.history = {{"user", "q"}, {"assistant", "a"}};
    EXPECT_EQ(build_route_body("hi", opts),
              R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
              R"({"role":"user","content":"hi"}],"provider":"ollama","model":"llama3","stream":true})");
    opts.history.clear();
    opts.provider = "openai";
    opts.model = "gpt";
    opts.max_tokens = 512;
    // Widened to double, 0.7F is about 0.69999999, so the body has to use the short float form to
    // show 0.7.
    opts.temperature = 0.7F;
    opts.timeout_sec = 60;
    // The quote must come out escaped in the body. The cwd set below must not appear there at all.
    opts.custom_endpoint = "http://x/\"y";
    opts.cwd = "/tmp";
    EXPECT_EQ(build_route_body("p", opts),
              R"({"messages":[{"role":"user","content":"p"}],"provider":"openai","model":"gpt","max_tokens":512,)"
              R"("temperature":0.7,"stream":true,"timeout_sec":60,"custom_endpoint":"http://x/\"y"})");
    // Starts again from defaults so that the tools come from tools_enabled alone. The body is
    // parsed because only the tool's name is checked.
    opts = DispatchOpts{};
    opts.tools_enabled = true;
    Json body = Json::parse(build_route_body("p", opts));
    ASSERT_EQ(body["tools"].size(), 1U);
    EXPECT_EQ(body["tools"][0]["function"]["name"], "run_shell_command");

    EXPECT_EQ(format_f32(0.7F), "0.7");
    EXPECT_EQ(format_f32(1.0F), "1.0");
    EXPECT_EQ(format_f32(0.2F), "0.2");
    // JSON has no form for NaN or infinity, so both are written as null; a whole number keeps its
    // ".0".
    EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

}  // namespace
}  // namespace velkor::vendors::rookwell
