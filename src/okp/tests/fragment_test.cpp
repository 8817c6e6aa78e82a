/*
 * Exercises cutting a message into numbered fragments and joining them again. Two helpers build
 * header bytes and parsed fragments by hand, so the assembler can also be fed headers with a total
 * of zero or an index out of range. Adding a fragment gives a result that holds an optional: a
 * false outer value is an error, while a false inner value means the message is still incomplete.
 * Tests that depend on age hand the assembler a manual clock and move it forward themselves.
 */
#include "okp/fragment.hpp"
#include "scaffold_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velkor::okp::fragment {
namespace {

using namespace std::chrono_literals;

Bytes header_bytes(std::uint8_t flags, std::uint64_t id, std::uint16_t index, std::uint16_t total) {
    const auto h = FragmentHeader{flags, id, index, total}.encode();
    return Bytes(h.begin(), h.end());
}

// Builds the parsed form directly, without encoding. The calls below leave `now` at its default,
// so the ages in the timeout tests come from the assembler's clock and not from the fragments.
Fragment frag(std::uint8_t flags, std::uint64_t id, std::uint16_t index, std::uint16_t total, Bytes payload,
              MonoTime now = {}) {
    return Fragment{std::move(payload), now, FragmentHeader{flags, id, index, total}};
}

TEST(Fragment, RecognisingAndParsing) {
    // Twelve bytes are one short of the 13-byte header: flags 1, id 8, index 2, total 2.
    EXPECT_FALSE(is_fragmented_frame(Bytes(12, 0)));
    // Indexes count from 0, so index 3 of 3 is out of range, and a total of 0 leaves no valid
    // index. Flag 0x08 lies outside the bits 0x01, 0x02 and 0x04 that real fragments carry.
    EXPECT_FALSE(is_fragmented_frame(header_bytes(0x08, 1, 0, 2)));
    EXPECT_FALSE(is_fragmented_frame(header_bytes(0x01, 1, 3, 3)));
    EXPECT_FALSE(is_fragmented_frame(header_bytes(0x01, 1, 0, 0)));
    EXPECT_TRUE(is_fragmented_frame(header_bytes(0x04, 1, 0, 2)));
    auto f = parse_fragment(header_bytes(0x03, 7, 0, 1));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->payload.empty());
    EXPECT_EQ(f->header.message_id, 7u);
    EXPECT_FALSE(parse_fragment(Bytes(12, 0)));
}

TEST(Fragmenter, LayoutOfTheFrames) {
    Fragmenter f(4);
    // Ten bytes at four per fragment split into 4, 4 and 2. Each frame payload is the 13-byte
    // fragment header plus its piece, which gives 17, 17 and 15.
    auto frames = f.fragment(Bytes(10, 0xab), 3, 100);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 3u);
    // Bit 0x01 marks the first fragment, 0x02 the last, and 0x04 says that more follow. The first
    // of several therefore carries 0x05 and a middle one 0x04.
    const std::uint8_t flags[] = {0x05, 0x04, 0x02};
    const std::size_t lens[] = {17, 17, 15};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& fr = (*frames)[i];
        EXPECT_EQ(fr.payload[0], flags[i]);
        EXPECT_EQ(fr.payload.size(), lens[i]);
        EXPECT_EQ(fr.header.payload_len, lens[i]);
        EXPECT_EQ(fr.header.sequence, 100 + i);
        EXPECT_EQ(fr.header.channel_id, 3);
        EXPECT_EQ(FragmentHeader::decode(fr.payload)->fragment_count, 3);
        EXPECT_EQ(FragmentHeader::decode(fr.payload)->message_id, 1u);
    }
    // Eight bytes divide evenly by four, so the second frame must already be marked last, with no
    // empty third frame after it.
    auto two = f.fragment(Bytes(8, 1), 0, 0);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].payload[0], 0x05);
    EXPECT_EQ((*two)[1].payload[0], 0x02);
    EXPECT_EQ(FragmentHeader::decode((*two)[0].payload)->message_id, 2u);  // consecutive ids

    // An empty message still travels as one fragment that is first and last at once (0x03), and
    // its payload is the bare header. It is the third message from this fragmenter, hence id 3.
    auto empty = f.fragment({}, 0, 9);
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0].payload, header_bytes(0x03, 3, 0, 1));
    // The first piece takes four of the five bytes, behind 17 bytes of frame header and 13 of
    // fragment header.
    EXPECT_EQ(f.fragment_to_bytes(Bytes(5, 1), 0, 0)->at(0).size(), 17u + 13u + 4u);
}

TEST(Fragmenter, ConfiguredSizeIsClampedAndOverlongMessagesRefused) {
    WsConfig config;
    EXPECT_EQ(Fragmenter::from_config(config).max_fragment_size(), 65536u);
    config.max_fragment_size = 100000;
    EXPECT_EQ(Fragmenter::from_config(config).max_fragment_size(), 65536u);
    // Zero is raised to 1, because pieces of no bytes would never use up a message.
    config.max_fragment_size = 0;
    EXPECT_EQ(Fragmenter::from_config(config).max_fragment_size(), 1u);

    // 65535 fragments can be numbered; one more cannot.
    Fragmenter one(1);
    EXPECT_EQ(one.fragment(Bytes(65535, 0), 0, 0)->size(), 65535u);
    auto refused = one.fragment(Bytes(65536, 0), 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), WsError::Kind::PayloadTooLarge);
    // Twelve bytes need three frames, which would be numbered UINT64_MAX - 1, UINT64_MAX and then
    // 0.
    EXPECT_FALSE(Fragmenter(4).fragment(Bytes(12, 0), 0, UINT64_MAX - 1));  // sequences would wrap
}

TEST(FragmentAssembler, OutOfOrderDuplicatesAndRoundTrip) {
    FragmentAssembler a;
    // The last fragment comes first. The total of 3 in its header keeps the assembly open until
    // indexes 0 and 1 arrive.
    EXPECT_FALSE(*a.add_fragment(frag(0x02, 9, 2, 3, {7, 8})));
    EXPECT_FALSE(*a.add_fragment(frag(0x04, 9, 1, 3, {0})));
    EXPECT_FALSE(*a.add_fragment(frag(0x04, 9, 1, 3, {3, 4})));  // later copy of index 1 wins
    // The second copy of index 1 replaced the first, so three calls leave two stored fragments.
    EXPECT_EQ(a.stats().total_fragments, 2u);
    auto done = a.add_fragment(frag(0x05, 9, 0, 3, {1, 2}));
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(**done, (Bytes{1, 2, 3, 4, 7, 8}));
    EXPECT_EQ(a.active_assembly_count(), 0u);

    // Whatever the fragmenter produces comes back whole.
    Fragmenter f(7);
    Bytes message(100);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    auto frames = *f.fragment(message, 0, 0);
    // In reverse order the fragment with index 0 is added last, so only the final pass of the loop
    // leaves a value in `result`.
    std::reverse(frames.begin(), frames.end());
    std::optional<Bytes> result;
    for (auto& fr : frames) result = *a.add_fragment(*parse_fragment(fr.payload));
    EXPECT_EQ(result, message);
}

TEST(FragmentAssembler, TotalLearnedFromLastAndMissingIndex) {
    FragmentAssembler a;
    // A total of 0 means the count is not yet known. The fragment flagged last has index 1, which
    // fixes the total at 2 and completes the message.
    EXPECT_FALSE(*a.add_fragment(frag(0x05, 1, 0, 0, {1})));
    auto r = a.add_fragment(frag(0x02, 1, 1, 0, {2}));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (Bytes{1, 2}));

    EXPECT_FALSE(*a.add_fragment(frag(0x01, 2, 0, 2, {1})));
    // Indexes 0 and 5 match the announced count of two but leave a gap at 1. The error names that
    // gap, and the assembly is dropped.
    auto missing = a.add_fragment(frag(0x02, 2, 5, 2, {2}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "protocol error: missing fragment 1");
    EXPECT_FALSE(a.has_active_assembly(2));
}

TEST(FragmentAssembler, SizeLimitRemovesTheAssembly) {
    auto a = FragmentAssembler::with_limits(30s, 10);
    EXPECT_FALSE(*a.add_fragment(frag(0x05, 4, 0, 3, Bytes(6, 1))));
    // 6 + 4 bytes reach the limit of 10 exactly and are accepted; the one byte that follows goes
    // over it.
    EXPECT_FALSE(*a.add_fragment(frag(0x04, 4, 1, 3, Bytes(4, 1))));
    auto over = a.add_fragment(frag(0x02, 4, 2, 3, Bytes(1, 1)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "payload too large");
    EXPECT_FALSE(a.has_active_assembly(4));
    EXPECT_FALSE(*a.add_fragment(frag(0x05, 4, 0, 3, Bytes(1, 1))));  // starts afresh
}

TEST(FragmentAssembler, TimeoutAndCompletionAtTheSameAge) {
    test::ManualClock clock;
    FragmentAssembler a(clock.fn());
    EXPECT_FALSE(*a.add_fragment(frag(0x05, 1, 0, 3, {1})));
    clock.advance(31s);
    // This fragment leaves the message incomplete, so the age of 31 seconds counts: the call
    // reports a timeout and removes the assembly.
    auto late = a.add_fragment(frag(0x04, 1, 1, 3, {2}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "timeout");
    EXPECT_FALSE(a.has_active_assembly(1));

    FragmentAssembler b(clock.fn());
    EXPECT_FALSE(*b.add_fragment(frag(0x05, 2, 0, 2, {1})));
    clock.advance(31s);
    // The assembly is just as old as the one above, but this fragment completes it, and a complete
    // message is delivered whatever its age.
    auto completes = b.add_fragment(frag(0x02, 2, 1, 2, {2}));
    ASSERT_TRUE(completes && *completes);
}

// A sender that stops half way does not keep its fragments: the next fragment of any other
// message reclaims assemblies older than the timeout.
TEST(FragmentAssembler, AbandonedAssembliesAreReclaimed) {
    test::ManualClock clock;
    FragmentAssembler a(clock.fn());
    for (std::uint64_t id = 1; id <= 50; ++id) ASSERT_TRUE(a.add_fragment(frag(0x05, id, 0, 2, Bytes(1000, 0))));
    EXPECT_EQ(a.stats().active_assemblies, 50u);
    clock.advance(31s);
    EXPECT_FALSE(*a.add_fragment(frag(0x05, 99, 0, 2, {1})));
    EXPECT_EQ(a.active_assembly_count(), 1u);
    EXPECT_TRUE(a.has_active_assembly(99));
}

TEST(FragmentAssembler, CleanupCancelAndStats) {
    test::ManualClock clock;
    FragmentAssembler a(clock.fn());
    EXPECT_EQ(a.stats(), (FragmentStats{0, 0, 0}));
    ASSERT_TRUE(a.add_fragment(frag(0x05, 1, 0, 3, {1})));
    ASSERT_TRUE(a.add_fragment(frag(0x04, 1, 1, 3, {1})));
    ASSERT_TRUE(a.add_fragment(frag(0x05, 2, 0, 3, {1})));
    clock.advance(2500ms);
    // Two assemblies hold three fragments, and an age of 2500 ms is reported as 2 whole seconds.
    EXPECT_EQ(a.stats(), (FragmentStats{2, 3, 2}));
    EXPECT_EQ(a.cleanup(), 0u);
    EXPECT_TRUE(a.cancel_assembly(2));
    EXPECT_FALSE(a.cancel_assembly(2));
    // Message 2 was cancelled, so only message 1 is left to remove. Its age of 2.5 s was too young
    // for the default timeout but exceeds a limit of zero.
    EXPECT_EQ(a.cleanup_with_duration(0s), 1u);
}

}  // namespace
}  // namespace velkor::okp::fragment
