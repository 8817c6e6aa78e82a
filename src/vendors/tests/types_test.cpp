/*
 * Pins the vendor records to their exact text and numbers: error prefixes, enum values, event
 * names, audit payloads, the built-in table and the tool schema. Most tests walk a table of cases
 * whose position doubles as the expected enum value or variant index, so the order of the rows is
 * part of the check. JSON is compared as dumped text, which fixes key order and number format as
 * well as content.
 */
#include "vendors/tools.hpp"
#include "vendors/types.hpp"

#include <gtest/gtest.h>

namespace velkor::vendors {
namespace {

TEST(VendorTypes, VendorErrorDisplayAndEventKind) {
    struct Case {
        VendorError error;
        std::string display;
        ErrorKind event_kind;
    };
    // Unavailable and Internal have different display prefixes but share the event kind
    // VendorInternal, so the kind alone cannot tell them apart.
    const Case cases[] = {
        {VendorError::auth("x"), "authentication failed: x", ErrorKind::Auth},
        {VendorError::network("x"), "network error: x", ErrorKind::Network},
        {VendorError::unavailable("x"), "vendor unavailable: x", ErrorKind::VendorInternal},
        {VendorError::invalid_input("x"), "invalid input: x", ErrorKind::InvalidInput},
        {VendorError::internal("x"), "vendor internal error: x", ErrorKind::VendorInternal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.event_kind(), c.event_kind);
    }
    // Internal is the last enumerator, so inserting or removing one before it changes this number.
    EXPECT_EQ(static_cast<int>(VendorError::Kind::Internal), 4);
}

TEST(VendorTypes, ErrorKindOrderAndNames) {
    const char* names[] = {"Auth", "RateLimit", "Network", "InvalidInput", "VendorInternal", "Timeout", "Cancelled"};
    // The loop index is cast to the enum, which ties each name to its numeric value: 0 is Auth and
    // 6 is Cancelled.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(to_string(static_cast<ErrorKind>(i)), names[i]);
    EXPECT_EQ(to_string(static_cast<ErrorKind>(4)), "VendorInternal");
}

TEST(VendorTypes, EventTypeNamesAndAuditPayloads) {
    auto now = util::SystemTime::clock::now();
    struct Case {
        DispatchEvent event;
        std::string type;
        std::string payload;
    };
    // Rows follow the order of the variant's alternatives. Done carries usage counts 1 and 2, yet
    // its payload stays {}, and the ToolResult row shows that an output need not be an object.
    const Case cases[] = {
        {DispatchEvent::Started{"id", now}, "Started", "{}"},
        {DispatchEvent::TextDelta{"hi"}, "TextDelta", R"({"text":"hi"})"},
        {DispatchEvent::ToolUse{"run_shell_command", util::Json{{"command", "ls"}}}, "ToolUse",
         R"({"input":{"command":"ls"},"name":"run_shell_command"})"},
        {DispatchEvent::ToolResult{"t1", util::Json(3)}, "ToolResult", R"({"id":"t1","output":3})"},
        {DispatchEvent::Progress{"reasoning", "hmm"}, "Progress", R"({"detail":"hmm","stage":"reasoning"})"},
        {DispatchEvent::Done{"id", 1, 2, now}, "Done", "{}"},
        {DispatchEvent::Error{ErrorKind::Network, true, "m"}, "Error",
         R"({"kind":"Network","message":"m","recoverable":true})"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The row number must equal the variant index, so ToolUse, the third row, has to be
        // alternative 2. Reordering the alternatives breaks this even when the names are reordered
        // with them.
        EXPECT_EQ(cases[i].event.value.index(), i);
        EXPECT_EQ(cases[i].event.type_name(), cases[i].type);
        EXPECT_EQ(util::dump(cases[i].event.audit_payload()), cases[i].payload);
    }
}

TEST(VendorTypes, BuiltinTableAndJsonForms) {
    auto table = builtin_vendors();
    ASSERT_EQ(table.size(), 7U);
    const char* ids[] = {"deepseek", "rookwell", "fake", "claude-cli", "antigravity", "dexlan", "local-gpu"};
    // Order matters as well as membership, because the table is exposed as a span that callers can
    // index.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(table[i].id, ids[i]);
    const VendorInfo* ag = builtin_vendor("antigravity");
    ASSERT_NE(ag, nullptr);
    EXPECT_EQ(ag->display_name, "Google Antigravity Managed Agents");
    EXPECT_EQ(ag->cost, (CostProfile{5.0, 15.0, 100}));
    // An absent capacity is distinct from a capacity of zero.
    EXPECT_EQ(builtin_vendor("local-gpu")->channel_capacity, std::nullopt);
    EXPECT_EQ(builtin_vendor("deepseek")->channel_capacity, 128U);
    EXPECT_EQ(builtin_vendor("nope"), nullptr);
    EXPECT_EQ(bridge_vendor_ids().size(), 4U);

    // to_json inserts the latency last, but the dump sorts keys, so it appears between the input
    // and output costs.
    EXPECT_EQ(util::dump(to_json(CostProfile{0.14, 0.28, 200})),
              R"({"input_cost_per_mtok":0.14,"latency_floor_ms":200,"output_cost_per_mtok":0.28})");
    Principal p{"ffi-user", "Operator"};
    EXPECT_EQ(util::dump(to_json(p)), R"({"id":"ffi-user","name":"Operator"})");
    EXPECT_EQ(principal_from_json(to_json(p)), p);
    // The numeric id is rejected, not converted to "1".
    EXPECT_EQ(principal_from_json(util::Json{{"id", 1}, {"name", "x"}}), std::nullopt);
}

// Compares the whole schema, description included, so any change of wording in the builder has to
// be repeated here.
TEST(ToolSchema, SerialisesWithSortedKeys) {
    EXPECT_EQ(util::dump(run_shell_command_schema()),
              R"({"function":{"description":"Propose a shell command for the operator to review and run in their )"
              R"(terminal. You will not see any output until the operator runs it (or dismisses it) and the result )"
              R"(is fed back to you as the next message.","name":"run_shell_command","parameters":{"properties":)"
              R"({"command":{"description":"The shell command to run.","type":"string"},"cwd":{"description":)"
              R"("Optional working directory for the command.","type":"string"}},"required":["command"],)"
              R"("type":"object"}},"type":"function"})");
}

}  // namespace
}  // namespace velkor::vendors
