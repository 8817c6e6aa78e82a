/*
 * Covers the life of a stored session: a live AuthenticatedSession is turned into a record, the
 * record is kept in InMemorySessionStore, and a resume request later rebuilds a session from it.
 * Fingerprints and attempt counts, which guard that last step, are tested on their own. A
 * ManualClock is shared by the stores and sessions of a test, so ages are exact and order of
 * activity is decided by the advance calls. Wire forms are checked in both directions, including
 * truncated and overlong input.
 */
#include "okp/fingerprint.hpp"
#include "okp/resume.hpp"
#include "okp/session_store.hpp"
#include "scaffold_clock.hpp"

#include <gtest/gtest.h>

namespace velkor::okp {
namespace {

using namespace std::chrono_literals;
using session_store::InMemorySessionStore;
using session_store::SessionId;
using session_store::SessionMetadata;
using session_store::WsSessionRecord;

session::Endpoint ep(const char* ip, unsigned short port) {
    return session::Endpoint(boost::asio::ip::make_address(ip), port);
}

// Making a record does not store it; the tests call insert themselves. The default id is evaluated
// anew on each call, so records made without an id never replace one another.
WsSessionRecord record(const InMemorySessionStore& store, const test::ManualClock& clock, SessionId id = SessionId()) {
    session::AuthenticatedSession s(ep("10.0.0.1", 5000), WsConfig{}, clock.fn());
    return store.create_record(id, s, SessionMetadata{});
}

TEST(SessionStore, FullStoreEvictsTheLeastRecentlyActive) {
    test::ManualClock clock;
    auto store = InMemorySessionStore::with_capacity(20, clock.fn());
    std::vector<SessionId> ids;
    for (int i = 0; i < 20; ++i) {
        ids.emplace_back();
        store.insert(record(store, clock, ids.back()));
        // The step gives each record its own activity time, without which the order of eviction
        // would be open.
        clock.advance(1s);
    }
    store.touch(ids[0]);  // now the most recent
    store.insert(record(store, clock));
    // A full store drops a tenth of its capacity before inserting: 20 - 2 + 1 = 19. Touching
    // ids[0] saved it, so ids[1] and ids[2] are the oldest two and go.
    EXPECT_EQ(store.len(), 19u);
    EXPECT_TRUE(store.get(ids[0]));
    EXPECT_FALSE(store.get(ids[1]));
    EXPECT_FALSE(store.get(ids[2]));
    EXPECT_TRUE(store.get(ids[3]));
}

// A capacity below ten still bounds the store: one record goes per insert into a full store.
TEST(SessionStore, SmallCapacityStillEvicts) {
    test::ManualClock clock;
    auto store = InMemorySessionStore::with_capacity(5, clock.fn());
    // A tenth of 5 is 0 in integer arithmetic, so the minimum of one has to apply. The first five
    // inserts fill the store, and each of the other 45 pushes out one record.
    for (int i = 0; i < 50; ++i) {
        store.insert(record(store, clock));
        clock.advance(1ms);
    }
    EXPECT_EQ(store.len(), 5u);
}

TEST(SessionStore, ReplaceRemoveTouchAndCleanup) {
    test::ManualClock clock;
    InMemorySessionStore store(clock.fn());
    const SessionId id;
    auto r = record(store, clock, id);
    r.metadata.note = "first";
    store.insert(r);
    r.metadata.note = "second";
    // Inserting under a known id replaces the record, so the length stays at 1.
    store.insert(r);
    EXPECT_EQ(store.len(), 1u);
    EXPECT_EQ(store.get(id)->metadata.note, "second");
    auto copy = *store.get(id);
    copy.metadata.note = "changed";
    EXPECT_EQ(store.get(id)->metadata.note, "second");  // reads are copies
    // Touching an unknown id does not create a record.
    store.touch(SessionId());
    EXPECT_EQ(store.len(), 1u);

    auto closing = record(store, clock);
    ASSERT_TRUE(closing.state.transition(session::event::CloseRequested{}, clock.now()));
    store.insert(closing);
    EXPECT_EQ(store.cleanup(1h), 1u);  // a closing record goes whatever its age
    // The clock has not moved in this test, so the record has age 0 and goes at a limit of 0. The
    // hour-long limit above had spared it.
    EXPECT_EQ(store.cleanup(0s), 1u);
    EXPECT_EQ(store.len(), 0u);
    EXPECT_FALSE(store.remove(id));
}

TEST(SessionStore, KeyHashOnlyForActiveSessions) {
    test::ManualClock clock;
    InMemorySessionStore store(clock.fn());
    session::AuthenticatedSession hs(ep("10.0.0.1", 1), WsConfig{}, clock.fn());
    clock.advance(5s);
    const auto r = store.create_record(SessionId(), hs, {});
    EXPECT_FALSE(r.key_hash);
    // The record takes the time at which it was made, five seconds after the session began.
    EXPECT_EQ(r.last_activity, clock.now());
    std::array<std::uint8_t, 32> kb{};
    kb.fill(3);
    session::AuthenticatedSession a(ep("10.0.0.1", 1), WsConfig{}, clock.fn()), b(ep("10.0.0.2", 2), WsConfig{}, clock.fn());
    ASSERT_TRUE(a.state().transition(session::event::AuthSuccess{SessionKey(kb), 1}));
    ASSERT_TRUE(b.state().transition(session::event::AuthSuccess{SessionKey(kb), 2}));
    const auto ha = store.create_record(SessionId(), a, {}).key_hash;
    ASSERT_TRUE(ha);
    // The peers and the second AuthSuccess value differ, but the key is the same and so is the
    // hash.
    EXPECT_EQ(ha, store.create_record(SessionId(), b, {}).key_hash);
    // Only the first eight bytes carry the hash; the rest is zero padding.
    EXPECT_TRUE(std::all_of(ha->begin() + 8, ha->end(), [](std::uint8_t x) { return x == 0; }));
    EXPECT_FALSE(std::all_of(ha->begin(), ha->begin() + 8, [](std::uint8_t x) { return x == 0; }));
}

TEST(SessionId, TextRoundTrip) {
    const SessionId a, b;
    EXPECT_NE(a, b);
    // The text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(a.to_string().size(), 36u);
    EXPECT_EQ(SessionId::parse(a.to_string()), a);
    EXPECT_FALSE(SessionId::parse("not-a-uuid"));
}

TEST(Fingerprint, MatchGrades) {
    using fingerprint::ConnectionFingerprint;
    using fingerprint::FingerprintMatch;
    const std::vector<std::uint8_t> m1 = {1}, m2 = {2};
    const auto base = ConnectionFingerprint::make("ua", ep("10.0.0.1", 1), m1);
    // The port is left out of the comparison, so a client that reconnects from another port still
    // matches.
    EXPECT_EQ(base.verify(ConnectionFingerprint::make("ua", ep("10.0.0.1", 9), m1)), FingerprintMatch::Match);
    // One differing part out of three gives Partial. If only the address agrees, the result is
    // Mismatch, but agreement of the third part alone, with no agent and another address, is still
    // Partial.
    EXPECT_EQ(base.verify(ConnectionFingerprint::make("ub", ep("10.0.0.1", 1), m1)), FingerprintMatch::Partial);
    EXPECT_EQ(base.verify(ConnectionFingerprint::make("ub", ep("10.0.0.1", 1), m2)), FingerprintMatch::Mismatch);
    EXPECT_EQ(base.verify(ConnectionFingerprint::make(std::nullopt, ep("10.0.0.2", 1), m1)), FingerprintMatch::Partial);

    test::ManualClock clock;
    fingerprint::FingerprintStore store(clock.fn());
    const SessionId id;
    EXPECT_EQ(store.verify(id, base), FingerprintMatch::NoFingerprint);
    store.store(id, ConnectionFingerprint::make("ua", ep("10.0.0.1", 1), m1, clock.now()));
    EXPECT_EQ(store.verify(id, base), FingerprintMatch::Match);
    // One nanosecond makes the entry older than the zero limit used next.
    clock.advance(1ns);
    EXPECT_EQ(store.cleanup(0s), 1u);
    EXPECT_EQ(store.size(), 0u);
}

TEST(Resume, RequestWireForm) {
    const auto req = resume::ResumeRequest::make(SessionId(), 77);
    const auto bytes = req.encode();
    auto back = resume::ResumeRequest::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session_id, req.session_id);
    EXPECT_EQ(back->nonce, req.nonce);
    EXPECT_EQ(back->sequence, 77u);
    EXPECT_EQ(back->timestamp_ms, req.timestamp_ms);
    // A truncated request is refused, while extra bytes at the end are ignored, as the longer copy
    // below shows.
    EXPECT_FALSE(resume::ResumeRequest::decode(std::span(bytes.data(), 47)));
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(1);
    longer.push_back(2);
    EXPECT_EQ(resume::ResumeRequest::decode(longer)->sequence, 77u);
    EXPECT_TRUE(req.is_timestamp_valid(1));
    auto future = req;
    future.timestamp_ms += 1'000'000;
    EXPECT_TRUE(future.is_timestamp_valid(1));
    EXPECT_FALSE(future.is_timestamp_valid(0));
}

TEST(Resume, ResponseWireForm) {
    using resume::Rejected;
    using resume::ResumeRejectionReason;
    // A rejection is three bytes: 0, the reason code and the retry flag.
    EXPECT_EQ(resume::encode_resume_response(Rejected{ResumeRejectionReason::TooManyAttempts, true}),
              (std::vector<std::uint8_t>{0x00, 0x06, 0x01}));
    EXPECT_EQ(resume::encode_resume_response(Rejected{ResumeRejectionReason::InternalError, false}),
              (std::vector<std::uint8_t>{0x00, 0xFF, 0x00}));
    // An unknown reason code, here 9, is read as InternalError, and any retry byte other than 0
    // counts as true.
    const std::vector<std::uint8_t> r1 = {0x00, 0x09, 0x00}, r2 = {0x00, 0x00, 0x05};
    EXPECT_EQ(std::get<Rejected>(*resume::decode_resume_response(r1)).reason, ResumeRejectionReason::InternalError);
    EXPECT_TRUE(std::get<Rejected>(*resume::decode_resume_response(r2)).retry_allowed);
    // An acceptance is the byte 1 and the sequence in eight bytes, lowest first. The new session
    // id is not sent, so each decoding draws its own and the decoded id must not be taken for the
    // server's.
    const std::vector<std::uint8_t> accepted = {0x01, 1, 0, 0, 0, 0, 0, 0, 0};
    auto a = resume::decode_resume_response(accepted);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<resume::ResumeGrant>(*a).sequence, 1u);
    EXPECT_EQ(resume::encode_resume_response(*a), accepted);
    EXPECT_NE(std::get<resume::ResumeGrant>(*a).new_session_id,
              std::get<resume::ResumeGrant>(*resume::decode_resume_response(accepted)).new_session_id);
    // In turn: an unknown first byte, an acceptance without its full sequence, a rejection without
    // reason and flag, and empty input.
    for (const std::vector<std::uint8_t>& bad : {std::vector<std::uint8_t>{0x02}, std::vector<std::uint8_t>{1, 0, 0},
                                                 std::vector<std::uint8_t>{0x00}, std::vector<std::uint8_t>{}})
        EXPECT_FALSE(resume::decode_resume_response(bad));
    EXPECT_EQ(resume::to_string(ResumeRejectionReason::FingerprintMismatch),
              "fingerprint mismatch - re-authentication required");
}

TEST(Resume, NetworkCheckSessionRebuildAndAttempts) {
    test::ManualClock clock;
    InMemorySessionStore store(clock.fn());
    session::AuthenticatedSession s(ep("10.1.2.3", 1), WsConfig{}, clock.fn());
    const auto rec = store.create_record(SessionId(), s, {});
    const std::vector<std::uint8_t> none;
    using fingerprint::ConnectionFingerprint;
    EXPECT_FALSE(resume::verify_fingerprint(rec, ConnectionFingerprint::make(std::nullopt, ep("10.1.200.7", 9), none)));
    EXPECT_TRUE(resume::verify_fingerprint(rec, ConnectionFingerprint::make(std::nullopt, ep("10.2.0.1", 9), none)));
    EXPECT_TRUE(resume::verify_fingerprint(rec, ConnectionFingerprint::make(std::nullopt, ep("::1", 9), none)));
    auto rec6 = rec;
    rec6.peer = ep("2001:db8:1:2::1", 1);
    // The first three groups agree and the fourth differs, which is still the same network for
    // IPv6.
    EXPECT_FALSE(resume::verify_fingerprint(rec6, ConnectionFingerprint::make(std::nullopt, ep("2001:db8:1:ffff::9", 2), none)));

    std::array<std::uint8_t, 32> kb{};
    kb.fill(5);
    ASSERT_TRUE(s.state().transition(session::event::AuthSuccess{SessionKey(kb), 4}));
    // Marks sequence 9 as received. This has to happen before the record is made, since the record
    // carries the replay window into the resumed session.
    ASSERT_TRUE(s.state().check_rx_sequence(9));
    auto active_rec = store.create_record(SessionId(), s, {});
    resume::ResumeGrant grant{active_rec, ConnectionFingerprint::make(std::nullopt, ep("10.1.2.4", 2), none),
                              clock.now(), ep("10.1.2.4", 2), SessionId(), 3};
    auto resumed = resume::create_session_from_resume(grant, WsConfig{}, clock.fn());
    ASSERT_TRUE(resumed.state().is<session::Active>());
    EXPECT_EQ(resumed.state().check_rx_sequence(9).error().kind(), WsError::Kind::ReplayDetected);  // windows copied
    // The resumed session takes the address from the grant, not the one in the record.
    EXPECT_EQ(resumed.peer(), ep("10.1.2.4", 2));

    resume::ResumeAttemptTracker tracker(clock.fn());
    const SessionId id;
    for (int i = 0; i < 3; ++i) tracker.record_attempt(id);
    // The limit is reached once the count equals it: three attempts are too many for 3 but not for
    // 4. An id without attempts is not limited, even by 0.
    EXPECT_TRUE(tracker.is_rate_limited(id, 3));
    EXPECT_FALSE(tracker.is_rate_limited(id, 4));
    EXPECT_FALSE(tracker.is_rate_limited(SessionId(), 0));
    tracker.reset(id);
    EXPECT_EQ(tracker.attempt_count(id), 0u);
    tracker.record_attempt(id);
    clock.advance(10s);
    // An entry exactly as old as the limit stays, and one nanosecond more removes it.
    EXPECT_EQ(tracker.cleanup(10s), 0u);
    clock.advance(1ns);
    EXPECT_EQ(tracker.cleanup(10s), 1u);
}

}  // namespace
}  // namespace velkor::okp
