/*
 * Encodes and decodes the two rekey messages and drives the exchange as a state machine. initiate
 * moves Idle to InProgress and hands out a fresh key, from which the caller can build the request.
 * handle_ack either releases that same key and moves to Complete, drops back to Idle on a fatal
 * answer, or leaves the exchange waiting when the answer belongs elsewhere. The monotonic clock
 * measures the timeout, while the wall clock is used for the stamps compared with the peer's.
 */
#include "okp/rekey.hpp"

#include "crypto/blake3.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>

namespace velkor::okp::rekey {
namespace {

// Writes the low byte first by shifting, so the result does not depend on the host's byte order:
// 0x0102 becomes 02 01 followed by six zero bytes.
void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // The cast has to come before the shift: a byte promotes to int, and shifting an int by 32 or
    // more is undefined.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::uint64_t unix_seconds_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // value without this clamp.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Takes the first unit not larger than the value and prints the remainder as a decimal fraction.
// For 1.05 s the remainder 50000000 is padded to "050000000" and trimmed to "05", giving "1.05s";
// without the padding it would read "1.5s". Negative durations are shown as zero.
std::string format_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
    for (const auto& unit : units) {
        // The nanosecond unit is exempt from the size test, so a zero duration still finds a unit
        // and prints "0ns".
        if (ns < unit.size && unit.size != 1) continue;
        std::string text = std::to_string(ns / unit.size);
        if (unit.digits > 0) {
            std::string frac = fmt::format("{:0{}}", ns % unit.size, unit.digits);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            if (!frac.empty()) text += "." + frac;
        }
        return text + unit.name;
    }
    return "0ns";
}

std::string RekeyError::to_string() const {
    switch (kind_) {
        case Kind::TimedOut:
            return "rekey timeout: elapsed " + format_duration(elapsed_) + ", limit " + format_duration(limit_);
        case Kind::InvalidResponse: return "invalid rekey response: " + message_;
        case Kind::NotInProgress: return "rekey not in progress";
        case Kind::AlreadyInProgress: return "rekey already in progress";
        case Kind::ProtocolViolation: return "rekey protocol violation: " + message_;
        case Kind::KeyGenerationFailed: return "failed to generate new session key";
    }
    return "rekey not in progress";
}

Fingerprint key_fingerprint(const SessionKey& key) {
    const auto digest = crypto::blake3(key.bytes());
    Fingerprint out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

// The zero fill supplies the reserved bytes 1 to 3. The fields then follow without gaps: 16
// fingerprint bytes from 4, the id from 20 and the stamp from 28, ending at 36. The stamp is read
// from the system clock, not from a manager's WallClock.
Bytes build_rekey_request(const SessionKey& new_key, std::uint64_t rekey_id) {
    Bytes out(REKEY_REQUEST_LEN, 0);
    out[0] = REKEY_REQUEST_TYPE;
    const auto fp = key_fingerprint(new_key);
    std::copy(fp.begin(), fp.end(), out.begin() + 4);
    put_u64(out.data() + 20, rekey_id);
    put_u64(out.data() + 28, unix_seconds_now());
    return out;
}

// Accepts longer input and ignores the excess. The view carries the fingerprint and the id; the
// stamp at offset 28 is not returned.
std::optional<RekeyRequestView> parse_rekey_request(ByteView bytes) {
    if (bytes.size() < REKEY_REQUEST_LEN || bytes[0] != REKEY_REQUEST_TYPE) return std::nullopt;
    RekeyRequestView view{};
    std::copy_n(bytes.begin() + 4, view.fingerprint.size(), view.fingerprint.begin());
    view.rekey_id = get_u64(bytes.data() + 20);
    return view;
}

Bytes build_rekey_ack(std::uint64_t rekey_id, bool accepted) {
    Bytes out(REKEY_ACK_LEN, 0);
    out[0] = REKEY_ACK_TYPE;
    out[1] = accepted ? 1 : 0;
    put_u64(out.data() + 4, rekey_id);
    put_u64(out.data() + 12, unix_seconds_now());
    return out;
}

std::optional<RekeyAckView> parse_rekey_ack(ByteView bytes) {
    if (bytes.size() < REKEY_ACK_LEN || bytes[0] != REKEY_ACK_TYPE) return std::nullopt;
    // Only the value 1 means accepted; any other byte reads as a refusal, not as a malformed
    // message.
    return RekeyAckView{bytes[1] == 1, get_u64(bytes.data() + 4), get_u64(bytes.data() + 12)};
}

std::optional<std::chrono::nanoseconds> RekeyState::elapsed(MonoTime now) const {
    if (const auto* p = std::get_if<InProgress>(&value)) return now - p->started;
    return std::nullopt;
}

bool RekeyState::is_timed_out(std::chrono::nanoseconds limit, MonoTime now) const {
    const auto e = elapsed(now);
    // Strictly greater, as in handle_ack: with a limit of 30 s, an exchange exactly 30 s old is
    // still alive. Outside InProgress there is no elapsed time and the answer is false.
    return e && *e > limit;
}

// An empty wall clock is replaced by the system clock, so wall_ can be called without a check.
RekeyManager::RekeyManager(std::chrono::nanoseconds timeout, MonoClock mono, WallClock wall)
    : timeout_(timeout), mono_(std::move(mono)), wall_(wall ? std::move(wall) : WallClock(unix_seconds_now)) {}

// Refuses unless the state is Idle, so a completed manager also answers AlreadyInProgress. Only a
// successful start counts as an attempt, and nothing here lowers the count: after three starts the
// fourth is refused.
std::expected<SessionKey, RekeyError> RekeyManager::initiate(std::uint64_t rekey_id) {
    if (!std::holds_alternative<Idle>(state_.value)) return std::unexpected(RekeyError::Kind::AlreadyInProgress);
    if (attempts_ >= MAX_REKEY_ATTEMPTS)
        return std::unexpected(RekeyError::protocol_violation("maximum rekey attempts exceeded"));
    // libsodium has to be initialised before its random generator is used. A repeated call returns
    // 1, so only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(RekeyError::Kind::KeyGenerationFailed);
    SessionKey key;
    randombytes_buf(key.mutable_bytes().data(), SessionKey::kSize);
    state_.value = InProgress{key, rekey_id, mono_(), wall_()};
    ++attempts_;
    return key;
}

std::expected<SessionKey, RekeyError> RekeyManager::handle_ack(ByteView ack) {
    if (std::holds_alternative<Idle>(state_.value)) return std::unexpected(RekeyError::Kind::NotInProgress);
    if (std::holds_alternative<Complete>(state_.value))
        return std::unexpected(RekeyError::protocol_violation("rekey already complete"));
    // This refers into the variant and dangles once state_ is assigned, so whatever is needed
    // after such an assignment is copied out first, as elapsed is.
    auto& pending = std::get<InProgress>(state_.value);
    // Every way out below that ends the exchange replaces the state, which wipes the pending key.
    const auto elapsed = mono_() - pending.started;
    if (elapsed > timeout_) {
        state_.value = Idle{};
        return std::unexpected(RekeyError::timed_out(elapsed, timeout_));
    }
    // The length is tested before the first byte is read. Together with the type test below it
    // repeats the conditions of parse_rekey_ack, which is why its result can be dereferenced
    // unchecked.
    if (ack.size() < REKEY_ACK_LEN) {
        state_.value = Idle{};
        return std::unexpected(RekeyError::invalid_response("response too short"));
    }
    if (ack[0] != REKEY_ACK_TYPE) {
        state_.value = Idle{};
        return std::unexpected(RekeyError::invalid_response("invalid frame type"));
    }
    // An acknowledgement of another (earlier) exchange, or one stamped outside this exchange's
    // time, is refused and the exchange keeps waiting for its own.
    const auto view = *parse_rekey_ack(ack);
    if (view.rekey_id != pending.rekey_id) return std::unexpected(RekeyError::invalid_response("rekey id mismatch"));
    const auto skew = static_cast<std::uint64_t>(max_clock_skew.count());
    // Both ends of the window saturate instead of wrapping. With a request stamped 1000, a skew of
    // 30 and a current time of 1010, stamps from 970 to 1040 are accepted.
    const std::uint64_t earliest = pending.request_timestamp > skew ? pending.request_timestamp - skew : 0;
    const std::uint64_t now = wall_();
    const std::uint64_t latest = now > UINT64_MAX - skew ? UINT64_MAX : now + skew;
    if (view.timestamp < earliest || view.timestamp > latest)
        return std::unexpected(RekeyError::invalid_response("acknowledgement timestamp outside the exchange"));
    // Tested after the id and the stamp, so a refusal left over from an earlier exchange cannot
    // end the current one.
    if (ack[1] != 1) {
        state_.value = Idle{};
        return std::unexpected(RekeyError::invalid_response("rekey rejected"));
    }
    // Copied before the assignment below destroys the pending exchange and the key in it.
    SessionKey key = pending.new_key;
    state_.value = Complete{};
    return key;
}

bool RekeyManager::is_timed_out() const { return state_.is_timed_out(timeout_, mono_()); }

}  // namespace velkor::okp::rekey
