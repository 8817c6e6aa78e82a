#include "remote/unproven_sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::remote {
namespace {

// Adds sessions named "<client>/<n>" and records which ones were pushed out, in order.
struct Recorder {
    UnprovenSessions sessions;
    std::vector<std::string> pushed;
    std::uint64_t add(const std::string& client, int n) {
        return sessions.add(client, [this, name = client + "/" + std::to_string(n)] { pushed.push_back(name); });
    }
};

TEST(UnprovenSessions, TheOldestGivesWayPerClientAndInAll) {
    struct Case {
        std::string name;
        UnprovenLimits limits;
        std::vector<std::string> clients;  // one session each, in this order
        std::vector<std::string> pushed;
        std::size_t phone_left;
    };
    const std::vector<Case> cases = {
        {"within both bounds", {2, 4}, {"phone", "tablet", "phone"}, {}, 2},
        // Only the crowded client's oldest goes, however old the others are.
        {"per client", {2, 8}, {"tablet", "phone", "phone", "phone", "phone"}, {"phone/1", "phone/2"}, 2},
        {"in all", {8, 3}, {"tablet", "phone", "watch", "phone"}, {"tablet/0"}, 2},
        {"both", {1, 2}, {"phone", "tablet", "phone", "watch"}, {"phone/0", "tablet/1"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r{UnprovenSessions(c.limits), {}};
        for (std::size_t i = 0; i < c.clients.size(); ++i) r.add(c.clients[i], static_cast<int>(i));
        EXPECT_EQ(r.pushed, c.pushed);
        EXPECT_EQ(r.sessions.count("phone"), c.phone_left);
        EXPECT_LE(r.sessions.total(), c.limits.total);
    }
}

TEST(UnprovenSessions, AProvenOrEndedSessionFreesItsPlace) {
    Recorder r{UnprovenSessions(UnprovenLimits{2, 8}), {}};
    const auto first = r.add("phone", 0);
    r.add("phone", 1);
    r.sessions.remove(first);  // it sent a frame that opened
    r.add("phone", 2);
    EXPECT_TRUE(r.pushed.empty());
    r.add("phone", 3);
    EXPECT_EQ(r.pushed, std::vector<std::string>{"phone/1"});
    // Removing an entry that was pushed out, or twice, changes nothing.
    r.sessions.remove(first);
    r.sessions.remove(2);
    EXPECT_EQ(r.sessions.count("phone"), 2u);
    EXPECT_EQ(r.sessions.total(), 2u);
}

}  // namespace
}  // namespace velkor::remote
