// The C entries themselves: the status codes, the serialised FfiError, argument decoding
// failures, buffer invariants, handle reference counting, contract version and checksums.

#include "bridge/records.hpp"
#include "bridge/serial.hpp"
#include "bridge/terminal_handle.hpp"
#include "bridge/velkor_gui_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace velkor::bridge {
namespace {

// The borrowed bytes may be a temporary that dies when this returns, as in the text overload
// below, so the returned buffer has to hold its own storage. Tests pass it straight into a C entry
// and do not free it afterwards.
ByteBuffer from(const std::vector<std::uint8_t>& bytes) {
    CallStatus st{};
    auto buf = velkor_gui_bridge_buffer_from_bytes(
        BorrowedBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()}, &st);
    EXPECT_EQ(st.code, 0);
    return buf;
}
ByteBuffer from(std::string_view text) { return from(std::vector<std::uint8_t>(text.begin(), text.end())); }

// Copies the contents out first, since the free ends the life of buf.data; the caller's copy of
// the struct must not be used again.
std::vector<std::uint8_t> take(ByteBuffer buf) {
    std::vector<std::uint8_t> out(buf.data, buf.data + buf.len);
    CallStatus st{};
    velkor_gui_bridge_buffer_free(buf, &st);
    EXPECT_EQ(st.code, 0);
    return out;
}
std::string take_text(ByteBuffer buf) {
    auto bytes = take(buf);
    return std::string(bytes.begin(), bytes.end());
}

TEST(FfiBoundary, DeclaredErrorIsTheSerialisedFfiError) {
    CallStatus st{};
    auto result = velkor_gui_bridge_fn_func_ffi_get_schedule_day(from("u"), from("2024-13-01"), &st);
    EXPECT_EQ(result.data, nullptr);
    ASSERT_EQ(st.code, VELKOR_CALL_ERROR);
    const auto bytes = take(st.error_buf);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    // Starts past the four-byte variant number, so that what is left is a length-prefixed message.
    Reader r(bytes.data() + 4, bytes.size() - 4);
    const std::string message = r.text();
    r.finish();
    EXPECT_EQ(message.rfind("Invalid date format: ", 0), 0u) << message;
}

TEST(FfiBoundary, ArgumentsThatCannotBeReadAreUnexpectedFailuresNamingTheArgument) {
    CallStatus st{};
    void* h = velkor_gui_bridge_fn_constructor_terminalhandle_new(&st);
    ASSERT_EQ(st.code, 0);

    struct Case {
        std::vector<std::uint8_t> exit_code;
        std::vector<std::uint8_t> posture;
        std::string message;
    };
    // exit_code is an optional: a tag byte, then four big-endian bytes when the tag is 1. The
    // first row's {0} is a valid absent value, so the failure comes from posture 7. In the others
    // posture 1 is valid: tag 2 does not exist, {0, 0} leaves one byte over after an absent value,
    // and {1, 0} promises four bytes but brings one.
    const Case cases[] = {
        {{0}, {0, 0, 0, 7}, "Failed to convert arg 'posture': Invalid RedactionPosture enum value: 7"},
        {{2}, {0, 0, 0, 1}, "Failed to convert arg 'exit_code': unexpected optional tag; should be 0 or 1"},
        {{0, 0}, {0, 0, 0, 1}, "Failed to convert arg 'exit_code': junk remaining in buffer after lifting"},
        {{1, 0}, {0, 0, 0, 1}, "Failed to convert arg 'exit_code': not enough bytes remaining in buffer"},
    };
    for (const Case& c : cases) {
        CallStatus s{};
        CallStatus cs{};
        // A method call uses up the reference it is given, so every round clones one and h stays
        // usable for the next.
        void* ref = velkor_gui_bridge_fn_clone_terminalhandle(h, &cs);
        auto out = velkor_gui_bridge_fn_method_terminalhandle_screen_update(ref, from(c.exit_code), from(c.posture), &s);
        EXPECT_EQ(out.data, nullptr);
        ASSERT_EQ(s.code, VELKOR_CALL_UNEXPECTED_ERROR);
        EXPECT_EQ(take_text(s.error_buf), c.message);
    }
    // A whole screen update: the posture read, the counter advanced.
    CallStatus cs{};
    void* ref = velkor_gui_bridge_fn_clone_terminalhandle(h, &cs);
    auto ok = velkor_gui_bridge_fn_method_terminalhandle_screen_update(ref, from(std::vector<std::uint8_t>{1, 0xFF, 0xFF, 0xFF, 0xFE}),
                                                                       from(std::vector<std::uint8_t>{0, 0, 0, 1}), &st);
    ASSERT_EQ(st.code, 0);
    const auto bytes = take(ok);
    Reader r(bytes.data(), bytes.size());
    EXPECT_EQ(r.text().size(), 36u);
    // Still 0 although four calls failed on this handle before: a call whose arguments cannot be
    // decoded does not use up a sequence number.
    EXPECT_EQ(r.u64(), 0u);
    EXPECT_FALSE(r.tag());
    r.u32();
    r.u32();
    ASSERT_TRUE(r.tag());
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.text(), "");
    r.finish();

    // A feed whose byte block carries a leftover byte.
    CallStatus fs{};
    ref = velkor_gui_bridge_fn_clone_terminalhandle(h, &cs);
    // The length says 1, so 'a' is the block and 'b' is left over.
    velkor_gui_bridge_fn_method_terminalhandle_feed(ref, from(std::vector<std::uint8_t>{0, 0, 0, 1, 'a', 'b'}), &fs);
    ASSERT_EQ(fs.code, VELKOR_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(fs.error_buf), "Failed to convert arg 'bytes': junk remaining in buffer after lifting");
    velkor_gui_bridge_fn_free_terminalhandle(h, &st);
    EXPECT_EQ(st.code, 0);
}

TEST(FfiBoundary, MethodCallsConsumeExactlyTheClonedReference) {
    CallStatus st{};
    void* h = velkor_gui_bridge_fn_constructor_terminalhandle_new(&st);
    auto* handle = static_cast<TerminalHandle*>(h);
    EXPECT_EQ(handle->ref_count(), 1u);
    void* ref = velkor_gui_bridge_fn_clone_terminalhandle(h, &st);
    // Cloning adds to the count and returns the same address, so h and ref cannot be told apart;
    // what must balance is the number of clones and consuming calls.
    EXPECT_EQ(ref, h);
    EXPECT_EQ(handle->ref_count(), 2u);
    const auto snap = take(velkor_gui_bridge_fn_method_terminalhandle_snapshot(ref, &st));
    ASSERT_EQ(st.code, 0);
    EXPECT_EQ(handle->ref_count(), 1u);
    // schema 1, one empty row, cursor 0/0 visible, then three absent optionals.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0,    0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // The 33 bytes split up as schema 4, row count 4, five zero bytes for the row with its cell
    // count of 0, eight 0xFF for the generation id of the current line, cursor row 4, cursor
    // column 4, visible 1 and one tag byte for each of the three optionals.
    EXPECT_EQ(snap, expected);
    velkor_gui_bridge_fn_free_terminalhandle(h, &st);
    EXPECT_EQ(st.code, 0);

    CallStatus null_status{};
    // Unlike free() in C, a null handle is not ignored: it is reported, and the report brings an
    // error buffer that has to be released.
    velkor_gui_bridge_fn_free_terminalhandle(nullptr, &null_status);
    EXPECT_EQ(null_status.code, VELKOR_CALL_UNEXPECTED_ERROR);
    take(null_status.error_buf);
}

TEST(FfiBoundary, BufferEntriesCheckTheirInvariants) {
    CallStatus st{};
    auto empty = velkor_gui_bridge_buffer_alloc(0, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(empty.data, nullptr);
    auto four = velkor_gui_bridge_buffer_alloc(4, &st);
    EXPECT_EQ(four.len, 4u);
    // The size is room wanted beyond len, hence 4 + 100 = 104 below. The returned struct replaces
    // the old one, whose storage may have moved.
    four = velkor_gui_bridge_buffer_reserve(four, 100, &st);
    EXPECT_GE(four.capacity, 104u);
    EXPECT_EQ(four.len, 4u);
    take(four);

    // The fields stand in the order capacity, len, data. The first entry points at a local
    // variable, which needs only to be non-null: the check must refuse the struct before anything
    // tries to release that address.
    const std::pair<ByteBuffer, const char*> bad[] = {
        {ByteBuffer{1, 2, reinterpret_cast<std::uint8_t*>(&st)}, "len beyond capacity"},
        {ByteBuffer{3, 0, nullptr}, "null data with a capacity"},
    };
    for (const auto& [buf, why] : bad) {
        CallStatus s{};
        velkor_gui_bridge_buffer_free(buf, &s);
        EXPECT_EQ(s.code, VELKOR_CALL_UNEXPECTED_ERROR) << why;
        take(s.error_buf);
    }
    CallStatus s{};
    velkor_gui_bridge_buffer_from_bytes(BorrowedBytes{-1, nullptr}, &s);
    EXPECT_EQ(s.code, VELKOR_CALL_UNEXPECTED_ERROR);
    take(s.error_buf);
    CallStatus big{};
    velkor_gui_bridge_buffer_alloc(UINT64_MAX, &big);
    EXPECT_EQ(big.code, VELKOR_CALL_UNEXPECTED_ERROR);
    take(big.error_buf);
}

// With a null status there is nowhere to put the code or the message, so the entry must test the
// pointer before writing. The loop has no check of its own: a write through null would end the
// test program, and a forgotten error buffer would show under a leak checker.
TEST(FfiBoundary, AFailingCallWithoutAStatusWritesNothing) {
    // Each of these fails: a declared error, argument and handle failures, broken buffers.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"declared error",
         [] { velkor_gui_bridge_fn_func_ffi_get_schedule_day(from("u"), from("2024-13-01"), nullptr); }},
        {"argument that is not UTF-8", [] { velkor_gui_bridge_fn_func_ffi_delete_pairing(from("\xff"), nullptr); }},
        {"null handle", [] { velkor_gui_bridge_fn_free_terminalhandle(nullptr, nullptr); }},
        {"null method handle", [] { velkor_gui_bridge_fn_method_terminalhandle_session_id(nullptr, nullptr); }},
        {"broken buffer", [] { velkor_gui_bridge_buffer_free(ByteBuffer{3, 0, nullptr}, nullptr); }},
        {"negative length", [] { velkor_gui_bridge_buffer_from_bytes(BorrowedBytes{-1, nullptr}, nullptr); }},
        {"size out of range", [] { velkor_gui_bridge_buffer_alloc(UINT64_MAX, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        call();  // reaching the next line is the test (and no error buffer is left behind)
    }
}

TEST(FfiBoundary, ContractVersionAndChecksumsAreBuildConstants) {
    EXPECT_EQ(velkor_gui_bridge_contract_version(), 26u);
    // The checksum is made from a description holding the name, the sync mark, the argument's name
    // and type, the result type and a closing sentence, so a change to any of them has to be made
    // here too.
    EXPECT_EQ(velkor_gui_bridge_checksum_func_ffi_dispatch_rpc(),
              description_checksum("func|velkor_gui_bridge||ffi_dispatch_rpc|sync|req_json:string:|string||In-process JSON-RPC call"));
    // Distinct items, distinct checksums (the folding keeps them apart here).
    EXPECT_NE(velkor_gui_bridge_checksum_method_terminalhandle_feed(),
              velkor_gui_bridge_checksum_method_terminalhandle_send_input());
}

TEST(FfiBoundary, TextArgumentsAndResultsAreBareUtf8) {
    CallStatus st{};
    auto out = velkor_gui_bridge_fn_func_get_pairing_payload_json(from("_velkor._tcp.local."), 8787, from("p\xC3\xA9"),
                                                                  from(""), &st);
    ASSERT_EQ(st.code, 0);
    // The keys come out in alphabetical order, not in argument order, and the empty nonce stays in
    // as an empty string. The two bytes of the accented letter pass through unescaped.
    EXPECT_EQ(take_text(out),
              "{\"nonce\":\"\",\"port\":8787,\"pubkey\":\"p\xC3\xA9\",\"service\":\"_velkor._tcp.local.\",\"version\":\"v1\"}");
    CallStatus bad{};
    velkor_gui_bridge_fn_func_get_pairing_payload_json(from("\xFF"), 1, from(""), from(""), &bad);
    EXPECT_EQ(bad.code, VELKOR_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(bad.error_buf), "Failed to convert arg 'service': invalid utf-8");
}

TEST(ScreenUpdateDecoding, ObjectAndArrayFormsWithTheirErrors) {
    const std::string full = R"({"session_id":"s","seq":3,"cwd":"/w","cursor_row":1,"cursor_col":2,"exit_code":-1,"payload":"p"})";
    auto a = decode_screen_update(full);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->seq, 3u);
    EXPECT_EQ(a->cwd, "/w");
    EXPECT_EQ(a->exit_code, -1);
    // Key order does not matter, and the unknown key x is skipped together with its nested value.
    auto reversed = decode_screen_update(
        R"({"payload":"p","exit_code":-1,"cursor_col":2,"cursor_row":1,"cwd":"/w","seq":3,"session_id":"s","x":{"y":[1]}})");
    ASSERT_TRUE(reversed);
    EXPECT_EQ(*reversed, *a);
    // The array form goes by position: session_id, seq, cwd, cursor_row, cursor_col, exit_code,
    // payload, with null for an absent optional.
    auto arr = decode_screen_update(R"(["s",3,null,1,2,null,"p"])");
    ASSERT_TRUE(arr);
    EXPECT_FALSE(arr->cwd || arr->exit_code);
    EXPECT_EQ(decode_screen_update(screen_update_json(*a)), a);

    struct Case {
        std::string json;
        std::string error;
    };
    // The first object also lacks cursor_row, yet the duplicate is what gets named, so a repeated
    // key wins over a missing one. SEQ counts as an unknown key because names are case-sensitive.
    // 4294967296 is 2^32, one more than a u32 can hold.
    const Case cases[] = {
        {R"({"session_id":"s","seq":1,"seq":2})", "duplicate field `seq`"},
        {R"({"session_id":"s","cursor_row":1,"cursor_col":2})", "missing field `seq`"},
        {R"({"session_id":"s","SEQ":1,"cursor_row":1,"cursor_col":2,"payload":""})", "missing field `seq`"},
        {R"(["s",1,null,1,2,null])", "invalid length 6, expected struct TerminalScreenUpdate with 7 elements"},
        {R"([])", "invalid length 0, expected struct TerminalScreenUpdate with 7 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct TerminalScreenUpdate"},
        {R"({"session_id":"s","seq":-1,"cursor_row":1,"cursor_col":2,"payload":""})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"session_id":"s","seq":1,"cursor_row":4294967296,"cursor_col":2,"payload":""})",
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(decode_screen_update(c.json, &error)) << c.json;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << " -> " << error;
    }
}

TEST(FfiBoundaryStress, OneHandleSharedByManyThreads) {
    CallStatus st{};
    void* h = velkor_gui_bridge_fn_constructor_terminalhandle_new(&st);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([h, t] {
            for (int i = 0; i < 100; ++i) {
                CallStatus s{};
                // The main thread keeps its own reference until after the join, so the count
                // cannot reach zero while a clone is being taken.
                void* ref = velkor_gui_bridge_fn_clone_terminalhandle(h, &s);
                if (t % 2 == 0) {
                    const std::vector<std::uint8_t> chunk = {0, 0, 0, 2, 'x', '\n'};
                    take(velkor_gui_bridge_fn_method_terminalhandle_feed(ref, from(chunk), &s));
                } else {
                    take(velkor_gui_bridge_fn_method_terminalhandle_snapshot(ref, &s));
                }
                EXPECT_EQ(s.code, 0);
                // A handle of its own, made and released meanwhile.
                void* own = velkor_gui_bridge_fn_constructor_terminalhandle_new(&s);
                velkor_gui_bridge_fn_free_terminalhandle(own, &s);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(static_cast<TerminalHandle*>(h)->ref_count(), 1u);
    // Four of the eight threads feed 100 chunks of one line each, which gives 400 finished lines
    // whatever the interleaving, and the current line makes 401.
    EXPECT_EQ(static_cast<TerminalHandle*>(h)->snapshot().rows.size(), 401u);
    velkor_gui_bridge_fn_free_terminalhandle(h, &st);
}

}  // namespace
}  // namespace velkor::bridge
