// The write-ahead log's checkpoints: copied into the database file beside the commits, and the
// log bounded however fast the commits come.

#include "audit/tests/test_support.hpp"
#include "../../../tests/support/counting_vfs.hpp"

#include <atomic>
#include <chrono>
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
// (and sync that file) itself: another thread does, while the writer goes on.
TEST(WalCheckpoints, CommitsLeaveTheCopyToAThreadOfTheirOwn) {
    velkor::testing::register_counting_vfs();
    TempDir dir;
    auto store = open_ledger(counted_name(dir));
    const auto writer = std::this_thread::get_id();
    std::atomic<int> on_writer{0};
    std::atomic<int> beside{0};
    velkor::testing::set_main_db_sync_hook([&] {
        if (std::this_thread::get_id() == writer) ++on_writer;
        else ++beside;
    });
    // About 1,500 frames: past one checkpoint's worth, far from the limit at which a commit
    // waits for a copy.
    const std::string text(200 * 1024, 'x');
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(store.insert_turn("t" + std::to_string(i), "c", "assistant", text, "complete"));
    for (int i = 0; i < 2000 && beside == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    velkor::testing::set_main_db_sync_hook({});
    EXPECT_GT(beside.load(), 0);
    EXPECT_EQ(on_writer.load(), 0);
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
