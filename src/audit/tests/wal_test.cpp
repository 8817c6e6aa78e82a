// The write-ahead log's checkpoints: copied into the database file beside the commits, and the
// log bounded however fast the commits come.

#include "audit/tests/test_support.hpp"
#include "../../../tests/support/counting_vfs.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;

namespace {

constexpr std::uintmax_t kPageFrame = 4096 + 24;  // a log frame: a default page and its header

std::string counted_name(const TempDir& dir) { return "file:" + (dir / "audit.db").string() + "?vfs=velkor_count"; }

}  // namespace

// A commit that fills the log past a checkpoint's worth does not copy it into the database file
// (and sync that file) itself: another thread does (the only one besides the writer to sync any
// file of the ledger here), and commits go on while that copy is held in its first sync.
TEST(WalCheckpoints, CommitsGoOnWhileAnotherThreadCopiesTheLog) {
    velkor::testing::register_counting_vfs();
    TempDir dir;
    auto store = open_ledger(counted_name(dir));
    const auto writer = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    velkor::testing::set_sync_hook([&] {
        if (std::this_thread::get_id() == writer) return;
        std::unique_lock lock(mutex);
        if (held) return;  // only the first copy is held
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    // 200 KB commits, some 54 frames each: 20 of them pass one checkpoint's worth, 30 stay far
    // from the limit at which a commit waits for a copy.
    const std::string text(200 * 1024, 'x');
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(store.insert_turn("t" + std::to_string(i), "c", "assistant", text, "complete"));
    bool copying = false;
    {
        std::unique_lock lock(mutex);
        copying = changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
    }
    std::atomic<int> committed{0};
    std::thread more([&] {
        for (int i = 20; i < 30; ++i)
            if (store.insert_turn("t" + std::to_string(i), "c", "assistant", text, "complete")) ++committed;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (committed < 10 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int committed_while_copying = committed;
    release();
    more.join();
    velkor::testing::set_sync_hook({});
    EXPECT_TRUE(copying) << "no copy of the log ran beside the writer";
    EXPECT_EQ(committed_while_copying, 10);
    EXPECT_EQ(RawDb(dir / "audit.db").count("SELECT COUNT(*) FROM conversation_turns;"), 30);
}

// Commits far faster than any copy (30 MB in 200 KB commits, no pause) keep the log within its
// limit and one commit's frames.
TEST(WalCheckpoints, LogStaysWithinItsLimit) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    const std::string text(200 * 1024, 'y');
    std::uintmax_t largest = 0;
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(store.insert_turn("t" + std::to_string(i), "c", "assistant", text, "complete"));
        largest = std::max(largest, std::filesystem::file_size(dir / "audit.db-wal"));
    }
    constexpr std::uintmax_t kLimitFrames = 4000;
    constexpr std::uintmax_t kCommitFrames = 100;  // one 200 KB row and its tree pages, with room
    EXPECT_LE(largest, (kLimitFrames + kCommitFrames) * kPageFrame);
    EXPECT_EQ(RawDb(dir / "audit.db").count("SELECT COUNT(*) FROM conversation_turns;"), 150);
}
