// The user interface's wrappers: first-use verification, lowering and lifting, the status
// check, and the RAII terminal handle against the real core.

#include "ui/bridge/velkor_gui_bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velkor::ui::bridge {
namespace {

// A stand-in core whose answers and calls the test controls.
struct FakeCore {
    // The entries take no arguments, so everything they answer and count is static. It outlives a
    // test, which is why reset runs before each verify whose calls are counted.
    static inline std::uint32_t version = VELKOR_GUI_BRIDGE_CONTRACT_VERSION;
    static inline int version_calls = 0;
    static inline int checksum_calls = 0;
    static inline std::size_t wrong_at = kComparedChecksums;  // none

    static std::uint32_t contract() {
        ++version_calls;
        return version;
    }
    template <std::size_t I>
    static std::uint16_t checksum() {
        // Each instantiation knows its own index, and flipping the lowest bit gives a value that
        // surely differs from the expected one. With wrong_at equal to kComparedChecksums no index
        // matches, so every checksum is right.
        ++checksum_calls;
        const std::uint16_t v = expectedChecksums()[I];
        return I == wrong_at ? static_cast<std::uint16_t>(v ^ 1) : v;
    }
    template <std::size_t... I>
    static CoreEntries entries(std::index_sequence<I...>) {
        return CoreEntries{&contract, {&checksum<I>...}};
    }
    static CoreEntries entries() { return entries(std::make_index_sequence<kComparedChecksums>{}); }
    static void reset(std::uint32_t v, std::size_t wrong) {
        version = v;
        wrong_at = wrong;
        version_calls = 0;
        checksum_calls = 0;
    }
};

TEST(BridgeWrappers, VerificationComparesVersionThenEachChecksumUntilTheFirstDifference) {
    FakeCore::reset(VELKOR_GUI_BRIDGE_CONTRACT_VERSION, kComparedChecksums);
    EXPECT_EQ(verify(FakeCore::entries()), VerificationResult::Ok);
    EXPECT_EQ(FakeCore::version_calls, 1);
    EXPECT_EQ(FakeCore::checksum_calls, 29);

    FakeCore::reset(25, kComparedChecksums);
    EXPECT_EQ(verify(FakeCore::entries()), VerificationResult::ContractVersionMismatch);
    EXPECT_EQ(FakeCore::checksum_calls, 0);

    // TerminalHandle.select_range is the 20th compared item.
    FakeCore::reset(VELKOR_GUI_BRIDGE_CONTRACT_VERSION, 19);
    EXPECT_EQ(verify(FakeCore::entries()), VerificationResult::ApiChecksumMismatch);
    // Indexes 0 to 18 match and index 19 differs, which makes 20 calls; the other nine entries are
    // not asked.
    EXPECT_EQ(FakeCore::checksum_calls, 20);

    // The linked core was built from the same description; the two unwrapped items are not compared.
    EXPECT_EQ(verify(linkedCore()), VerificationResult::Ok);
}

TEST(BridgeWrappersDeathTest, AMismatchStopsTheProcessWithItsMessage) {
    // EXPECT_DEATH runs the statement in a child process and matches the pattern against its
    // stderr, where fatal writes before it aborts.
    EXPECT_DEATH(requireVerified(VerificationResult::ContractVersionMismatch), "contract version mismatch");
    EXPECT_DEATH(requireVerified(VerificationResult::ApiChecksumMismatch), "API checksum mismatch");
}

// Copies the bytes out before the buffer goes back to the core, so that tests can compare plain
// vectors. It consumes buf: the caller must not use or free it again.
std::vector<std::uint8_t> contents(ByteBuffer buf) {
    std::vector<std::uint8_t> out(buf.data, buf.data + buf.len);
    CallStatus st{};
    velkor_gui_bridge_buffer_free(buf, &st);
    return out;
}

TEST(BridgeWrappers, LoweringByteLayouts) {
    EXPECT_EQ(contents(lowerOptionalI32(std::nullopt)), (std::vector<std::uint8_t>{0}));
    // Tag 1, then -2 as a big-endian two's complement number, 0xFFFFFFFE.
    EXPECT_EQ(contents(lowerOptionalI32(-2)), (std::vector<std::uint8_t>{1, 0xFF, 0xFF, 0xFF, 0xFE}));
    // Raw bytes carry a four-byte count even when empty, and a null pointer is accepted with
    // length 0.
    EXPECT_EQ(contents(lowerBytes(nullptr, 0)), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    const auto text = contents(lowerText("a\xC3\xA9"));
    EXPECT_EQ(text.size(), 3u);  // bytes, not characters
    EXPECT_TRUE(contents(lowerText("")).empty());
    EXPECT_EQ(liftText(ByteBuffer{0, 0, nullptr}), "");
}

TEST(BridgeWrappers, ConvertersRoundTripAndRefuseMalformedBytes) {
    GridSnapshot g;
    g.schemaVersion = 1;
    g.rows.push_back(RowSnapshot{{CellSnapshot{"x", "default", "ansi16:1", true, false, false, true, false, 1}}, true, 4});
    g.cursorRow = 2;
    g.cwd = "/tmp";
    g.selection = SelectionRange{1, 2, 3, 4};
    // lift refuses leftover bytes, so this equality also shows that reading consumes exactly what
    // writing produced, nested rows and cells included.
    EXPECT_EQ(FfiConverterTypeGridSnapshot::lift(FfiConverterTypeGridSnapshot::lower(g)), g);

    // -1 must stay distinct from a missing exit code: case 3, tag 1, then FF FF FF FF.
    const TerminalEvent exited = Exited{-1};
    EXPECT_EQ(FfiConverterTypeTerminalEvent::lift(FfiConverterTypeTerminalEvent::lower(exited)), exited);

    const FfiError error("boom \"x\"");
    const auto bytes = contents(FfiConverterTypeFfiError::lower(error));
    // Case number 1, the byte length 8, then the text as it is; the backslashes appear only in
    // description().
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 8, 'b', 'o', 'o', 'm', ' ', '"', 'x', '"'}));
    EXPECT_EQ(error.description(), R"(FfiError.message("boom \"x\""))");

    // Lifts raw as a SelectionRange and expects the given kind of error. lift frees the buffer
    // when it throws too, so nothing is left to clean up here.
    auto expect_kind = [](const std::vector<std::uint8_t>& raw, BridgeInternalError::Kind kind) {
        Writer w;
        w.bytes = raw;
        CallStatus st{};
        ByteBuffer buf = velkor_gui_bridge_buffer_from_bytes(
            BorrowedBytes{static_cast<std::int32_t>(raw.size()), raw.data()}, &st);
        try {
            FfiConverterTypeSelectionRange::lift(buf);
            ADD_FAILURE() << "no error";
        } catch (const BridgeInternalError& e) {
            EXPECT_EQ(e.kind(), kind);
        }
    };
    expect_kind({0, 0, 0, 1}, BridgeInternalError::Kind::BufferOverflow);

    // A row count the bytes cannot hold is refused before anything is allocated for it.
    const std::vector<std::uint8_t> huge = {0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    // The count 0x7FFFFFFF claims 2147483647 rows while only four bytes follow it.
    CallStatus st{};
    ByteBuffer buf = velkor_gui_bridge_buffer_from_bytes(BorrowedBytes{12, huge.data()}, &st);
    EXPECT_THROW(FfiConverterTypeGridSnapshot::lift(buf), BridgeInternalError);
    // Seventeen bytes are more than a range takes, so its fields are read without error and the
    // check for leftovers fails.
    expect_kind(std::vector<std::uint8_t>(17, 0), BridgeInternalError::Kind::IncompleteData);
}

TEST(BridgeWrappers, DeclaredErrorsAreThrownWithTheCoresMessage) {
    try {
        ffiGenerateDayPlan("u", "2024-1-1x");
        ADD_FAILURE() << "no error";
    } catch (const FfiError& e) {
        // rfind from position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(e.message().rfind("Invalid date format: ", 0), 0u) << e.message();
    }
}

TEST(BridgeWrappers, TerminalHandleThroughTheInterface) {
    TerminalHandle handle;
    const std::string text = "ab\r\n\xE4\xB8\xAD";
    EXPECT_EQ(handle.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "{}");
    EXPECT_EQ(handle.feed(std::vector<std::uint8_t>{}), "{}");
    const GridSnapshot snap = handle.snapshot();
    ASSERT_EQ(snap.rows.size(), 2u);
    EXPECT_EQ(snap.rows[0].cells[1].ch, "b");
    EXPECT_EQ(snap.rows[1].cells[0].width, 2);
    EXPECT_EQ(snap.rows[1].generationId, UINT64_MAX);
    // Column 2 of the second row takes in both columns of the wide character, yet the copy holds
    // it once; the rows are joined by a single line feed.
    handle.selectRange(0, 0, 1, 2);
    EXPECT_EQ(handle.copySelection(), "ab\n\xE4\xB8\xAD");
    handle.clearSelection();
    EXPECT_EQ(handle.copySelection(), "");
    handle.sendInput({'l', 's', '\r'});
    handle.resize(10, 40);
    EXPECT_EQ(handle.subscribeEvents(), R"({"events":["CwdChanged","BackgroundReady","Exited"],"schema_version":1})");

    // Several threads on one handle.
    std::vector<std::thread> threads;
    // Four threads feed 50 line feeds each, 200 in all. They may interleave in any order, but each
    // adds one row, so a lost feed would show in the total below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&handle] {
            for (int i = 0; i < 50; ++i) {
                handle.feed(std::vector<std::uint8_t>{'x', '\n'});
                (void)handle.snapshot();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(handle.snapshot().rows.size(), 2u + 200u);

    // The move leaves a null pointer behind, so the two destructors free the core's object once
    // between them.
    TerminalHandle moved(std::move(handle));
    EXPECT_EQ(handle.pointer(), nullptr);
    TerminalHandle none{NoPointer{}};  // releases nothing
}

}  // namespace
}  // namespace velkor::ui::bridge
