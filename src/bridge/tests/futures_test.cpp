// The asynchronous-call entries of the C interface: poll, cancel, complete and free of each
// result kind, driven by futures made and finished here.

#include "bridge/futures.hpp"
#include "bridge/serial.hpp"
#include "bridge/terminal_handle.hpp"
#include "bridge/velkor_gui_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace velkor::bridge {
namespace {

// Records every continuation call: (data, poll result).
struct Wakes {
    // Runs on whichever thread polls or finishes the future, hence the lock. It is a static member
    // because the C entries take a plain function pointer with no object.
    static void record(std::uint64_t data, std::int8_t result) {
        std::lock_guard lock(mutex());
        calls().emplace_back(data, result);
    }
    // The list is never cleared, so each test polls with data numbers of its own (101, 201, 301
    // and so on); a number used twice would also show the earlier calls. The copy lets callers
    // compare without holding the lock.
    static std::vector<std::pair<std::uint64_t, std::int8_t>> of(std::uint64_t data) {
        std::lock_guard lock(mutex());
        std::vector<std::pair<std::uint64_t, std::int8_t>> out;
        for (const auto& c : calls())
            if (c.first == data) out.push_back(c);
        return out;
    }
    // Waits (generously) until `data` has been called `count` times.
    static bool wait_for(std::uint64_t data, std::size_t count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // of() takes and drops the lock in each round, so record() can get in between.
        while (of(data).size() < count) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Callers hold mutex() for as long as they use this reference.
    static std::vector<std::pair<std::uint64_t, std::int8_t>>& calls() {
        static std::vector<std::pair<std::uint64_t, std::int8_t>> c;
        return c;
    }
};

std::string take_text(ByteBuffer buf) {
    std::string out(reinterpret_cast<const char*>(buf.data), buf.len);
    CallStatus st{};
    velkor_gui_bridge_buffer_free(buf, &st);
    return out;
}

ByteBuffer text(std::string_view s) {
    CallStatus st{};
    return velkor_gui_bridge_buffer_from_bytes(
        BorrowedBytes{static_cast<std::int32_t>(s.size()), reinterpret_cast<const std::uint8_t*>(s.data())}, &st);
}

TEST(FfiFutures, AFinishedFutureIsReadyAtOnceAndGivesItsResultOnce) {
    // The value given to new_future only picks the result kind; the result itself comes through
    // finish_future.
    const std::uint64_t u8 = new_future(std::uint8_t{});
    const std::uint64_t f64 = new_future(double{});
    const std::uint64_t buf = new_future(ByteBuffer{});
    const std::uint64_t nothing = new_future(std::monostate{});
    ASSERT_TRUE(finish_future(u8, std::uint8_t{200}));
    ASSERT_TRUE(finish_future(f64, 2.5));
    ASSERT_TRUE(finish_future(buf, text("h\xC3\xA9llo")));
    ASSERT_TRUE(finish_future(nothing, std::monostate{}));

    velkor_gui_bridge_future_poll_u8(u8, &Wakes::record, 101);
    velkor_gui_bridge_future_poll_f64(f64, &Wakes::record, 102);
    velkor_gui_bridge_future_poll_buffer(buf, &Wakes::record, 103);
    velkor_gui_bridge_future_poll_void(nothing, &Wakes::record, 104);
    // No wait is needed: for a finished future the continuation has already run when poll returns.
    for (std::uint64_t data : {101, 102, 103, 104})
        EXPECT_EQ(Wakes::of(data), (std::vector<std::pair<std::uint64_t, std::int8_t>>{{data, VELKOR_FUTURE_READY}}));

    CallStatus st{};
    EXPECT_EQ(velkor_gui_bridge_future_complete_u8(u8, &st), 200);
    EXPECT_EQ(velkor_gui_bridge_future_complete_f64(f64, &st), 2.5);
    EXPECT_EQ(take_text(velkor_gui_bridge_future_complete_buffer(buf, &st)), "h\xC3\xA9llo");
    velkor_gui_bridge_future_complete_void(nothing, &st);
    EXPECT_EQ(st.code, VELKOR_CALL_SUCCESS);

    // The result is handed over once.
    CallStatus again{};
    // Completing takes the result but leaves the future registered, so a second call still finds
    // it and says "already taken" instead of reporting an unknown handle.
    EXPECT_EQ(velkor_gui_bridge_future_complete_buffer(buf, &again).data, nullptr);
    EXPECT_EQ(again.code, VELKOR_CALL_UNEXPECTED_ERROR);
    EXPECT_NE(take_text(again.error_buf).find("already taken"), std::string::npos);

    // Other tests may have futures in this count, so only the difference is checked. Taken after
    // the complete calls, it shows that free, not complete, removes a future.
    const std::size_t before = future_count();
    velkor_gui_bridge_future_free_u8(u8);
    velkor_gui_bridge_future_free_f64(f64);
    velkor_gui_bridge_future_free_buffer(buf);
    velkor_gui_bridge_future_free_void(nothing);
    EXPECT_EQ(future_count(), before - 4);
}

TEST(FfiFutures, APendingFutureWakesItsLatestPollWhenItsWorkEnds) {
    std::atomic<bool> release{false};
    const std::uint64_t h = start_future(std::int32_t{}, [&]() -> FutureValue {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::int32_t{-7};
    });
    CallStatus early{};
    // Asking too early is an error but costs nothing: the same handle still gives its -7 below.
    velkor_gui_bridge_future_complete_i32(h, &early);
    EXPECT_EQ(early.code, VELKOR_CALL_UNEXPECTED_ERROR);
    EXPECT_NE(take_text(early.error_buf).find("not ready"), std::string::npos);

    velkor_gui_bridge_future_poll_i32(h, &Wakes::record, 201);
    velkor_gui_bridge_future_poll_i32(h, &Wakes::record, 202);  // replaces the first
    // The replaced poll is told MAYBE_READY on the spot, so its waiter is not left hanging; 202
    // alone remains to hear of the end.
    EXPECT_EQ(Wakes::of(201), (std::vector<std::pair<std::uint64_t, std::int8_t>>{{201, VELKOR_FUTURE_MAYBE_READY}}));
    release = true;
    // The work ends on another thread, so this wake can come at any moment after release is set
    // and has to be waited for.
    ASSERT_TRUE(Wakes::wait_for(202, 1));
    EXPECT_EQ(Wakes::of(202).front().second, VELKOR_FUTURE_READY);
    CallStatus st{};
    EXPECT_EQ(velkor_gui_bridge_future_complete_i32(h, &st), -7);
    EXPECT_EQ(st.code, VELKOR_CALL_SUCCESS);
    velkor_gui_bridge_future_free_i32(h);
}

TEST(FfiFutures, FailuresCarryTheirCodeAndMessage) {
    // An FfiError becomes VELKOR_CALL_ERROR with a serialised body, the variant number 1 and then
    // the text. The std::runtime_error becomes an unexpected error whose buffer is the bare
    // message.
    const std::uint64_t declared = start_future(ByteBuffer{}, []() -> FutureValue { throw FfiError("no such day"); });
    const std::uint64_t thrown = start_future(ByteBuffer{}, []() -> FutureValue { throw std::runtime_error("boom"); });
    velkor_gui_bridge_future_poll_buffer(declared, &Wakes::record, 301);
    velkor_gui_bridge_future_poll_buffer(thrown, &Wakes::record, 302);
    ASSERT_TRUE(Wakes::wait_for(301, 1));
    ASSERT_TRUE(Wakes::wait_for(302, 1));

    CallStatus a{};
    EXPECT_EQ(velkor_gui_bridge_future_complete_buffer(declared, &a).data, nullptr);
    ASSERT_EQ(a.code, VELKOR_CALL_ERROR);
    const std::string error = take_text(a.error_buf);
    Reader r(reinterpret_cast<const std::uint8_t*>(error.data()), error.size());
    EXPECT_EQ(r.i32(), 1);
    EXPECT_EQ(r.text(), "no such day");
    CallStatus b{};
    velkor_gui_bridge_future_complete_buffer(thrown, &b);
    ASSERT_EQ(b.code, VELKOR_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(b.error_buf), "boom");
    velkor_gui_bridge_future_free_buffer(declared);
    velkor_gui_bridge_future_free_buffer(thrown);
}

TEST(FfiFutures, CancellingStopsTheWorkWakesThePollAndCompletesAsCancelled) {
    std::atomic<int> stops{0};
    // The second argument is called when the work should stop; counting its calls shows that
    // cancelling twice still stops it once.
    const std::uint64_t h = new_future(ByteBuffer{}, [&] { ++stops; });
    velkor_gui_bridge_future_poll_buffer(h, &Wakes::record, 401);
    EXPECT_TRUE(Wakes::of(401).empty());
    // The poll is woken with READY, the same as after success; the caller learns of the
    // cancellation from complete, whose status is VELKOR_CALL_CANCELLED.
    velkor_gui_bridge_future_cancel_buffer(h);
    velkor_gui_bridge_future_cancel_buffer(h);  // a second cancel changes nothing
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(Wakes::of(401), (std::vector<std::pair<std::uint64_t, std::int8_t>>{{401, VELKOR_FUTURE_READY}}));
    // The work's late result is dropped (and its buffer freed).
    EXPECT_FALSE(finish_future(h, text("late")));
    CallStatus st{};
    EXPECT_EQ(velkor_gui_bridge_future_complete_buffer(h, &st).data, nullptr);
    EXPECT_EQ(st.code, VELKOR_CALL_CANCELLED);
    // A cancellation carries no message, so there is no buffer to free.
    EXPECT_EQ(st.error_buf.data, nullptr);
    velkor_gui_bridge_future_free_buffer(h);

    // Freeing a pending future stops its work too; its continuation is not called any more.
    const std::uint64_t freed = new_future(std::uint64_t{}, [&] { ++stops; });
    velkor_gui_bridge_future_poll_u64(freed, &Wakes::record, 402);
    velkor_gui_bridge_future_free_u64(freed);
    // One stop came from the cancelled future and one from this free. The handle is gone now, so
    // the late result below is refused.
    EXPECT_EQ(stops.load(), 2);
    EXPECT_FALSE(finish_future(freed, std::uint64_t{1}));
    EXPECT_TRUE(Wakes::of(402).empty());
}

TEST(FfiFutures, UnknownHandlesAndOtherKindsAreRefusedSafely) {
    const std::uint64_t h = new_future(std::int64_t{});
    ASSERT_TRUE(finish_future(h, std::int64_t{5}));
    struct Case {
        const char* name;
        std::uint64_t handle;
    };
    for (const Case& c : {Case{"never made", 0}, Case{"far away", 987654321}}) {
        SCOPED_TRACE(c.name);
        // The data number depends on the handle, 500 and 987654821 here, so the two rounds do not
        // see each other's calls.
        velkor_gui_bridge_future_poll_i64(c.handle, &Wakes::record, 500 + c.handle);
        EXPECT_EQ(Wakes::of(500 + c.handle).size(), 1u);  // told to go on, so it reaches complete
        CallStatus st{};
        EXPECT_EQ(velkor_gui_bridge_future_complete_i64(c.handle, &st), 0);
        EXPECT_EQ(st.code, VELKOR_CALL_UNEXPECTED_ERROR);
        EXPECT_NE(take_text(st.error_buf).find("unknown future handle"), std::string::npos);
        velkor_gui_bridge_future_complete_i64(c.handle, nullptr);  // no status: nothing written
        // Neither call has a status to report through, so an unknown handle is simply passed over.
        velkor_gui_bridge_future_cancel_i64(c.handle);
        velkor_gui_bridge_future_free_i64(c.handle);
    }
    // The entries of another kind leave the future alone.
    CallStatus other{};
    // The handle exists but holds an i64, so the u64 entries refuse it: complete returns 0 without
    // taking the result, and free does not remove the future. The 5 read at the end proves both.
    EXPECT_EQ(velkor_gui_bridge_future_complete_u64(h, &other), 0u);
    EXPECT_EQ(other.code, VELKOR_CALL_UNEXPECTED_ERROR);
    take_text(other.error_buf);
    velkor_gui_bridge_future_free_u64(h);
    CallStatus st{};
    EXPECT_EQ(velkor_gui_bridge_future_complete_i64(h, &st), 5);
    velkor_gui_bridge_future_free_i64(h);
}

}  // namespace
}  // namespace velkor::bridge
