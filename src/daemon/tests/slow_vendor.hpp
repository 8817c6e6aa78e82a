/*
 * dispatch() opens a channel, hands the sending end to a spawned stream() coroutine and returns
 * the receiving end at once, so its caller reads events while they are still being made. stream()
 * has no end of its own: it sends one Started event, then text on a timer, until a send reports
 * failure.
 */
#pragma once
// Test support: a stand-in for the "fake" vendor that streams "chunk " every 20 ms and never ends,
// so that a turn is still streaming whenever a test looks.

#include "util/channel.hpp"
#include "vendors/vendor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace velkor::testing {

class SlowVendor final : public vendors::BuiltinVendor {
public:
    SlowVendor() : BuiltinVendor("fake") {}
    boost::asio::awaitable<vendors::DispatchResult> dispatch(std::string, vendors::DispatchOpts) override {
        auto [tx, rx] = util::channel<vendors::DispatchEvent>(8);
        vendors::spawn_stream_task(co_await boost::asio::this_coro::executor, stream(std::move(tx)));
        co_return std::move(rx);
    }
    boost::asio::awaitable<vendors::HealthResult> health() override {
        co_return vendors::HealthStatus{true, true, std::nullopt, vendors::now_utc()};
    }

private:
    static boost::asio::awaitable<void> stream(vendors::EventSender tx) {
        vendors::DispatchEvent started(vendors::DispatchEvent::Started{vendors::new_dispatch_id(), vendors::now_utc()});
        if (!co_await tx.send(std::move(started))) co_return;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
            // The timer is set anew on each round and the wait comes before the send, so the first
            // text follows Started by at least 20 ms.
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
            vendors::DispatchEvent delta(vendors::DispatchEvent::TextDelta{"chunk "});
            if (!co_await tx.send(std::move(delta))) co_return;
        }
    }
};

}  // namespace velkor::testing
