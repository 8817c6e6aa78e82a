#include "vendors/claude_cli.hpp"
#include "vendors/dexlan.hpp"

#include "harness.hpp"
#include "util/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <map>

namespace velkor::vendors {
namespace {

using namespace testing;
using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;

// Reads a stream to its end, or drops the receiver at once; counts what arrived.
asio::awaitable<void> consume(std::shared_ptr<AgentVendor> vendor, std::string prompt, bool drop,
                              std::shared_ptr<std::vector<std::string>> outcomes) {
    auto rx = co_await vendor->dispatch(std::move(prompt), {});
    if (!rx) {
        outcomes->push_back("failed to start");
        co_return;
    }
    if (drop) {
        outcomes->push_back("dropped");
        co_return;
    }
    std::string last = "none";
    while (auto event = co_await rx->recv()) last = std::string(event->type_name());
    outcomes->push_back(last);
}

TEST(SubprocessVendors, AThousandDispatchesLeaveNoZombieAndNoDescriptor) {
    TempDir tmp;
    tmp.script("bin/python3", "exec /bin/sh \"$@\"\n");
    // The bridge answers by the prompt: a normal answer, or a silent failure.
    tmp.write("dexlan/dexlan_bridge.py",
              "echo '{\"event\":\"ready\"}'\n"
              "IFS= read -r req\n"
              "case \"$req\" in\n"
              "  *fail*) exit 3 ;;\n"
              "  *) echo '{\"event\":\"text\",\"text\":\"hi\"}'; echo '{\"event\":\"done\"}' ;;\n"
              "esac\n");
    // This one closes its input first: the request cannot be written.
    tmp.write("dexlan/closed_input.py", "exec 0<&-; echo '{\"event\":\"ready\"}'\n");
    tmp.script("bin/claude",
               "case \"$(cat)\" in\n"
               "  fail) exit 2 ;;\n"
               "  *) echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"text\":\"hi\"}]}}'; echo warn >&2 ;;\n"
               "esac\n");
    ScopedEnv path("PATH", velkor::testing::path_with(tmp / "bin"));

    // The reaper's own descriptor and the pipe that the supervisors of process groups watch
    // (opened by the first group started) live for the whole process; the children of earlier
    // tests whose groups are still being ended hold theirs a little longer.
    util::ProcessOptions group;
    group.argv = {"/bin/true"};
    group.new_process_group = true;
    ASSERT_TRUE(util::run_output(group).has_value());
    EXPECT_TRUE(eventually([] { return util::reaper_pending() == 0; }));
    const std::size_t fds_before = open_fd_count();
    auto outcomes = std::make_shared<std::vector<std::string>>();
    {
        asio::io_context io;
        auto dexlan = std::make_shared<DexlanSmallModelVendor>(std::nullopt, tmp / "dexlan");
        auto closed = std::make_shared<DexlanSmallModelVendor>(tmp / "dexlan/closed_input.py", tmp / "dexlan");
        auto claude = std::make_shared<ClaudeCLIVendor>(tmp / "bin/claude");
        int started = 0;
        for (int batch = 0; batch < 20; ++batch) {
            for (int i = 0; i < 50; ++i, ++started) {
                std::shared_ptr<AgentVendor> vendor;
                std::string prompt = "ok";
                switch (started % 5) {
                    case 0: vendor = dexlan; break;
                    case 1: vendor = dexlan; prompt = "fail"; break;
                    case 2: vendor = closed; break;
                    case 3: vendor = claude; break;
                    default: vendor = claude; prompt = "fail"; break;
                }
                asio::co_spawn(io, consume(vendor, prompt, started % 7 == 0, outcomes), asio::detached);
            }
            settle(io);
        }
        EXPECT_EQ(started, 1000);
        EXPECT_EQ(outcomes->size(), 1000u);
    }
    // Children whose handles were dropped early are reaped as soon as they exit.
    for (int i = 0; i < 2000 && (util::reaper_pending() > 0 || zombie_children() > 0); ++i) ::usleep(5000);
    EXPECT_EQ(util::reaper_pending(), 0u);
    EXPECT_EQ(zombie_children(), 0);
    EXPECT_EQ(open_fd_count(), fds_before);

    std::map<std::string, int> tally;
    for (const auto& o : *outcomes) ++tally[o];
    EXPECT_EQ(tally["failed to start"], 0);
    // Every stream that was read ended with Done or, for the failures, with an Error.
    EXPECT_EQ(tally["Done"] + tally["Error"] + tally["dropped"], 1000);
    EXPECT_GT(tally["Error"], 300);
    EXPECT_GT(tally["Done"], 300);
    EXPECT_GT(tally["dropped"], 100);
}

}  // namespace
}  // namespace velkor::vendors
