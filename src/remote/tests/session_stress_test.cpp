// Several remote sessions at once over loopback: sealed request/reply round trips from every
// client while the bus forwards events to all of them, and one client dropping its connection
// in the middle of the stream. Run under ThreadSanitizer by the test scripts.

#include "remote_fixture.hpp"

#include "util/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velkor::remote::testing {
namespace {

constexpr int kClients = 4;  // the last one leaves early
constexpr int kCalls = 40;
constexpr int kEvents = 300;  // well below the bus's capacity: no session may lag

// The offsets of the TextDelta events this client has seen on channel 1, in arrival order.
std::vector<std::uint64_t> event_offsets(TestClient& client) {
    std::vector<std::uint64_t> out;
    for (const auto& frame : client.events()) {
        if (frame.header.channel_id != 1) continue;
        const auto event = util::Json::parse(frame.plaintext);
        out.push_back(event.at("offset").get<std::uint64_t>());
    }
    return out;
}

TEST(RemoteSessionStress, ManyClientsRoundTripWhileEventsFlowAndOneLeavesMidStream) {
    RouterFixture f;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        const std::string id = "phone-" + std::to_string(i);
        auto client = std::make_unique<TestClient>(f.port);
        auto paired = client->pair(id);
        ASSERT_TRUE(paired.has_value() && paired->status == 200) << id;
        auto reply = client->connect(id);
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        // The first opened frame subscribes the session to the bus.
        ASSERT_TRUE(client->call("warm", util::Json::object(), 4).has_value());
        clients.push_back(std::move(client));
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) f.send_text_delta("e", static_cast<std::uint64_t>(i));
    });
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            TestClient& client = *clients[static_cast<std::size_t>(c)];
            const bool leaves = c == kClients - 1;
            const int calls = leaves ? kCalls / 4 : kCalls;
            for (int i = 0; i < calls; ++i) {
                auto answer = client.call("echo", util::Json{{"client", c}, {"i", i}}, 5);
                if (!answer || answer->at("result").at("params") != util::Json{{"client", c}, {"i", i}}) {
                    ++failures;
                    return;
                }
            }
            if (leaves) {
                // A request in flight and the connection gone before its reply.
                (void)client.send_sealed(util::dump(util::Json{{"jsonrpc", "2.0"}, {"method", "echo"}, {"id", 999}}), 5);
                client.close();
                return;
            }
            // Every event arrives, once and in order, whatever the calls interleaved.
            while (event_offsets(client).size() < static_cast<std::size_t>(kEvents)) {
                auto frame = client.read_frame();
                if (!frame) {
                    ++failures;
                    return;
                }
                client.events().push_back(std::move(*frame));
            }
            const auto offsets = event_offsets(client);
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                if (offsets[i] != i) {
                    ++failures;
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    // The survivors still answer after the other session ended.
    for (int c = 0; c + 1 < kClients; ++c) {
        auto answer = clients[static_cast<std::size_t>(c)]->call("after", util::Json::object(), 6);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->at("result").at("method"), "after");
    }
    EXPECT_TRUE(f.wait_ended(1));
    clients.clear();
    EXPECT_TRUE(f.wait_ended(kClients));
}

}  // namespace
}  // namespace velkor::remote::testing
