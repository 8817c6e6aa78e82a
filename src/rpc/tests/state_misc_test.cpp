// The tool catalogue, the process-wide publication of the state, the history cap and the
// planner service access.

#include "rpc/tools_catalog.hpp"
#include "rpc/vendor_route.hpp"
#include "test_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velkor::rpc {
namespace {

using testing::StateFixture;

TEST(ToolsCatalog, BuiltinsRegisterAndJsonForms) {
    tools::ToolsCatalog catalog;
    auto listed = catalog.list();
    ASSERT_EQ(listed.size(), 2u);
    const auto* system = catalog.get("system_status");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->description, "Retrieve local host machine resource utilization and OS parameters");
    EXPECT_EQ(util::dump(system->input_schema), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(system->input_schema, catalog.get("vault_status")->input_schema);
    EXPECT_EQ(catalog.get("System_status"), nullptr);
    catalog.register_tool({"vault_status", "other", Json::object(), {}});
    EXPECT_EQ(catalog.list().size(), 2u);
    EXPECT_EQ(catalog.get("vault_status")->description, "other");
    catalog.register_tool({"third", "d", Json::object(), tools::ToolLocation{"remote"}});
    EXPECT_EQ(catalog.list().size(), 3u);
    auto back = tools::definition_from_json(tools::to_json(*catalog.get("third")));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *catalog.get("third"));
    EXPECT_EQ(tools::definition_from_json(Json::array()).error().message(), "invalid type: expected struct ToolDefinition");
    EXPECT_EQ(tools::location_from_json(5).error().message(), "invalid type: expected enum ToolLocation");
}

// Publication is once per process, so it runs in a child process of its own.
void publication_scenario() {
    StateFixture f;
    StateFixture g;
    // The child ends without running destructors (the published state must stay in force), so it
    // removes the fixtures' folders itself.
    const auto leave = [&](int code) {
        std::error_code ec;
        std::filesystem::remove_all(f.dir.path(), ec);
        std::filesystem::remove_all(g.dir.path(), ec);
        std::_Exit(code);
    };
    // Before publication the providers use the process cache and the default router address.
    if (router_base_url_provider()() != "http://127.0.0.1:8787") leave(2);
    if (global_state() != nullptr || !publish(f.state)) leave(3);
    if (global_state() != f.state) leave(4);
    auto second = publish(g.state);
    if (second || second.error().message() != "SERVER_STATE already set" || global_state() != f.state) leave(5);
    // The providers now read the published state: its connector row and its token cache.
    if (!f.state->audit().connectors_upsert("rookwell", "R", "rookwell", "http://10.0.0.1:1")) leave(6);
    if (router_base_url_provider()() != "http://10.0.0.1:1") leave(7);
    f.vault.tokens["deepseek"] = "sk-published";
    if (token_provider("deepseek")() != "sk-published" || f.state->secrets().size() != 1u) leave(8);
    leave(0);  // the published state stays in force until the process ends
}

TEST(ServerStateDeathTest, PublishedOnceForTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(publication_scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(ServerStateTest, HistoryCapAndPlannerService) {
    std::vector<vendors::HistoryTurn> turns;
    for (int i = 0; i < 41; ++i) turns.push_back({"user", std::to_string(i)});
    EXPECT_EQ(capped_history(turns).size(), 40u);
    EXPECT_EQ(capped_history(turns).front().content, "1");
    turns.resize(40);
    EXPECT_EQ(capped_history(turns).size(), 40u);
    EXPECT_TRUE(capped_history({}).empty());

    StateFixture f;
    auto service = get_schedule_service(*f.state);
    ASSERT_TRUE(service.has_value()) << service.error().full();
    EXPECT_EQ(service->planner().work_start_hour(), 8u);
    EXPECT_EQ(service->planner().work_end_hour(), 18u);
    // A planner database below a regular file cannot be opened.
    StateFixture g({"fake"}, [&](ServerConfig& c) { c.schedule_db_path = f.dir / "audit.db" / "schedule.db"; });
    auto refused = get_schedule_service(*g.state);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message().rfind("Failed to initialize schedule db: ", 0), 0u);
}

}  // namespace
}  // namespace velkor::rpc
