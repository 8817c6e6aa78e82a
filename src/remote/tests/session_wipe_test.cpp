// A sealed request can carry a vendor token (velkor.vault.set): once the daemon has read the
// request, the opened plaintext is wiped before its memory goes back to the heap.

#include "remote_fixture.hpp"

#include "support/heap_watch.hpp"
#include "util/json.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velkor::remote::testing {
namespace {

// A heap watch on every thread of a pool: each of `threads` tasks waits until all have started,
// so each runs on a thread of its own, and installs (or removes) that thread's watch.
class PoolWatches {
public:
    PoolWatches(asio::thread_pool& pool, int threads, std::string needle)
        : pool_(pool), threads_(threads), needle_(std::move(needle)) {
        on_every_thread([this] {
            std::lock_guard lock(mutex_);
            watches_[std::this_thread::get_id()] = new velkor::testing::HeapWatch(needle_);
        });
    }
    ~PoolWatches() { unwiped_blocks(); }

    // Removes the watches; the freed blocks that still held the needle, on all threads.
    std::size_t unwiped_blocks() {
        if (removed_) return unwiped_;
        on_every_thread([this] {
            std::lock_guard lock(mutex_);
            const auto it = watches_.find(std::this_thread::get_id());
            if (it == watches_.end()) return;
            unwiped_ += it->second->unwiped_blocks();
            delete it->second;  // on its own thread, where it is the active watch
            watches_.erase(it);
        });
        removed_ = true;
        return unwiped_;
    }

private:
    template <typename F>
    void on_every_thread(F work) {
        std::mutex mutex;
        std::condition_variable cv;
        int arrived = 0, done = 0;
        for (int i = 0; i < threads_; ++i)
            asio::post(pool_, [&] {
                std::unique_lock lock(mutex);
                ++arrived;
                cv.notify_all();
                cv.wait(lock, [&] { return arrived == threads_; });
                lock.unlock();
                work();
                lock.lock();
                ++done;
                cv.notify_all();
            });
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done == threads_; });
    }

    asio::thread_pool& pool_;
    int threads_;
    std::string needle_;
    std::mutex mutex_;
    std::map<std::thread::id, velkor::testing::HeapWatch*> watches_;
    std::size_t unwiped_ = 0;
    bool removed_ = false;
};

TEST(RemoteSession, ARequestsPlaintextIsWipedOnceRead) {
    // The dispatcher answers without echoing the request, so only the request's own plaintext
    // can hold its text on the daemon's threads.
    RouterFixture fixture([](RouterOptions& o) {
        o.session.dispatch = [](rpc::JsonRpcRequest request) -> asio::awaitable<util::Json> {
            co_return util::Json{{"jsonrpc", "2.0"}, {"result", {{"stored", true}}}, {"id", request.id}};
        };
    });
    TestClient client(fixture.port);
    auto paired = client.pair("phone");
    ASSERT_TRUE(paired.has_value());
    ASSERT_EQ(paired->status, 200) << paired->body;
    auto reply = client.connect("phone");
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    ASSERT_NE(reply->find("\"status\":\"authenticated\""), std::string::npos) << *reply;

    const std::string request = util::dump(util::Json{
        {"jsonrpc", "2.0"},
        {"method", "velkor.vault.set"},
        {"params", {{"vendor", "deepseek"}, {"token", "sk-velkor-wipe-check-5d81c7e2a9f04b36"}}},
        {"id", 41}});
    PoolWatches watches(fixture.pool, 3, request);
    ASSERT_TRUE(client.send_sealed(request, 7).has_value());
    auto answer = client.read_frame();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(util::Json::parse(answer->plaintext).at("id"), 41);
    EXPECT_EQ(watches.unwiped_blocks(), 0u) << "the request's plaintext went back to the heap unwiped";
}

}  // namespace
}  // namespace velkor::remote::testing
