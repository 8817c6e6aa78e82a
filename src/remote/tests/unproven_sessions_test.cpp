#include "remote/unproven_sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::remote {
namespace {

// Adds sessions written "<client>@<address>" (127.0.0.<address>), named "<client>/<n>", and
// records which ones were pushed out, in order.
struct Recorder {
    UnprovenSessions sessions;
    std::vector<std::string> pushed;
    static boost::asio::ip::address address(const std::string& last) {
        return boost::asio::ip::make_address("127.0.0." + last);
    }
    std::uint64_t add(const std::string& session, int n) {
        const auto at = session.find('@');
        const std::string client = session.substr(0, at);
        const auto from = address(at == std::string::npos ? "1" : session.substr(at + 1));
        return sessions.add(client, from, [this, name = client + "/" + std::to_string(n)] { pushed.push_back(name); });
    }
};

TEST(UnprovenSessions, TheAddressHoldingTheMostGivesWayItsOldestFirst) {
    struct Case {
        std::string name;
        UnprovenLimits limits;
        std::vector<std::string> sessions;  // in this order
        std::vector<std::string> pushed;
        std::size_t phone_left;
        std::string phone_proven_at = {};  // the last byte of the address, when it showed its key
    };
    const std::vector<Case> cases = {
        {"within both bounds", {2, 4}, {"phone", "tablet", "phone"}, {}, 2},
        // From one address, the oldest of the crowded client goes, however old the others are.
        {"per client", {2, 8}, {"tablet", "phone", "phone", "phone", "phone"}, {"phone/1", "phone/2"}, 2},
        {"in all", {8, 3}, {"tablet", "phone", "watch", "phone"}, {"tablet/0"}, 2},
        {"both", {1, 2}, {"phone", "tablet", "phone", "watch"}, {"phone/0", "tablet/1"}, 1},
        // A device's session is older than the flood, but the flood's addresses hold more.
        {"per client, a flood from other addresses",
         {3, 64},
         {"phone@1", "phone@2", "phone@3", "phone@2", "phone@3", "phone@2", "phone@3"},
         {"phone/1", "phone/2", "phone/3", "phone/4"},
         3},
        {"per client, equals: the oldest address", {2, 64}, {"phone@2", "phone@3", "phone@4"}, {"phone/0"}, 2},
        {"per client, one address each, the device's kept where it showed its key",
         {2, 64},
         {"phone@1", "phone@2", "phone@3", "phone@4"},
         {"phone/1", "phone/2"},
         2,
         "1"},
        {"per client, kept only while others are left",
         {2, 64},
         {"phone@1", "phone@1", "phone@1"},
         {"phone/0"},
         2,
         "1"},
        {"in all, counted by address over every id",
         {8, 3},
         {"phone@1", "tablet@2", "watch@2", "radio@2"},
         {"tablet/1"},
         1},
        {"in all, the device's kept where it showed its key",
         {8, 2},
         {"phone@1", "tablet@2", "watch@3"},
         {"tablet/1"},
         1,
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r{UnprovenSessions(c.limits), {}};
        if (!c.phone_proven_at.empty()) r.sessions.proven_at("phone", Recorder::address(c.phone_proven_at));
        for (std::size_t i = 0; i < c.sessions.size(); ++i) r.add(c.sessions[i], static_cast<int>(i));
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
