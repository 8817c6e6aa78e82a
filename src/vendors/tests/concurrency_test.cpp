// Shared vendor objects used by many dispatches at once on a multi-threaded executor.
#include "vendors/antigravity.hpp"
#include "vendors/rookwell.hpp"
#include "vendors/sandbox.hpp"

#include "fakes/fake_http_server.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace velkor::vendors {
namespace {

using namespace testing;
using test::FakeHttpServer;
using test::FakeResponse;

// Queues 24 dispatches as coroutines over three shared vendors, then lets four threads run the one
// io_context. State mixed up between dispatches would show as wrong text, as a Done whose id
// differs from its Started, or as a repeated id.
TEST(VendorConcurrency, SharedVendorsOnAThreadPool) {
    asio::io_context io;
    FakeHttpServer server;
    std::vector<std::string> frames;
    for (int i = 0; i < 20; ++i) frames.push_back("data: {\"type\":\"delta\",\"text\":\"" + std::to_string(i) + ",\"}\n\n");
    frames.push_back("data: {\"type\":\"done\",\"response\":{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}}\n\n");
    server.on("POST", "/v1/route", FakeResponse::sse(frames));
    server.on("POST", "/v1/dispatches", FakeResponse::sse({"data: {\"text\":\"a\"}\n", "data: {\"text\":\"b\"}\n"}));

    auto client = make_client(io);
    // The order must match expected below, because a result carries i % 3 as its index into that
    // list.
    std::vector<std::shared_ptr<AgentVendor>> vendors{
        std::make_shared<RookwellVendor>(client, [] { return std::optional<std::string>("t"); },
                                         [&server] { return server.base_url(); }),
        std::make_shared<AntigravityVendor>(client, [] { return std::optional<std::string>("k"); },
                                            server.base_url() + "/v1/dispatches"),
        std::make_shared<SandboxVendor>(),
    };
    const std::vector<std::string> expected{
        "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,", "ab",
        "[sandbox echo, no vendor key used] p"};

    struct Outcome {
        std::size_t vendor;
        std::vector<DispatchEvent> events;
    };
    std::vector<std::future<Outcome>> futures;
    // Eight dispatches per vendor. They are only queued here, since no thread has called io.run()
    // yet, so the pool finds them waiting when it starts.
    for (std::size_t i = 0; i < 24; ++i) {
        auto vendor = vendors[i % vendors.size()];
        futures.push_back(asio::co_spawn(
            io,
            [vendor, i]() -> asio::awaitable<Outcome> {
                auto rx = co_await vendor->dispatch("p", {});
                // A refused dispatch returns an empty event list, so the size check after f.get()
                // reports it.
                if (!rx) co_return Outcome{i % 3, {}};
                auto events = co_await collect(std::move(*rx));
                co_return Outcome{i % 3, std::move(events)};
            },
            asio::use_future));
    }
    // Keeps io.run() from returning in a thread that finds no pending work before the results are
    // in.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    std::set<std::string> ids;
    for (auto& f : futures) {
        Outcome outcome = f.get();
        ASSERT_GE(outcome.events.size(), 2U);
        std::string text;
        for (const auto& e : outcome.events) {
            if (const auto* t = e.get_if<DispatchEvent::TextDelta>()) text += t->text;
        }
        EXPECT_EQ(text, expected[outcome.vendor]);
        const auto& started = outcome.events.front().as<DispatchEvent::Started>();
        EXPECT_EQ(outcome.events.back().as<DispatchEvent::Done>().dispatch_id, started.dispatch_id);
        ids.insert(started.dispatch_id);
    }
    // A set drops duplicates, so 24 entries mean that no two dispatches shared an id.
    EXPECT_EQ(ids.size(), futures.size());
    // The futures have been read by now. stop() makes run() return even if idle connection work
    // remains, and the joins must finish before io and server are destroyed.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velkor::vendors
