/*
 * Holds at most one pending pairing and decides what becomes of each answer to it. Arming replaces
 * the previous state, restarts its lifetime and forgets the failure counts. Completion drops an
 * expired state, compares the nonce, charges a wrong one to its source, checks the client id and
 * runs the completer. Success clears the pairing, while a failed attempt leaves it pending for
 * another try. One mutex covers the state, its start time and the counts.
 */
#include "vault/pending_pairing.hpp"

#include "vault/vault.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace velkor::vault {

// An empty result means the id is accepted. The cast to unsigned keeps bytes from 0x80 up, as in
// UTF-8 text, from counting as control characters.
std::string pairing_client_id_refusal(std::string_view client_id) {
    if (is_reserved_client_id(client_id)) return std::string(kReservedClientIdMessage);
    for (const char c : client_id) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return "Client id contains control characters";
    }
    if (auto ok = check_client_id(client_id); !ok) return ok.error().message();
    return {};
}

// A newline becomes \x0a and a quote becomes \". Escaping the backslash as well keeps a literal
// "\x0a" in an id distinct from an escaped newline.
std::string escape_client_id(std::string_view client_id) {
    std::string out;
    out.reserve(client_id.size());
    for (const char c : client_id) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out;
}

// An empty function selects the default: the steady clock, which wall-clock changes do not affect,
// or the real handshake.
PendingPairing::PendingPairing(Clock clock, Completer completer)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      completer_(completer ? std::move(completer) : Completer(&complete_pairing_handshake)) {}

void PendingPairing::arm(PairingState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    armed_at_ = clock_();
    failures_.clear();
}

util::Result<std::pair<std::string, std::string>> PendingPairing::generate(std::uint16_t port) {
    auto made = generate_pairing_qr_payload(port);
    if (!made) return std::unexpected(made.error());
    // Copied first because the next line moves the state away.
    std::string created = made->first.created_at;
    arm(std::move(made->first));
    return std::pair{std::move(made->second), std::move(created)};
}

// The caller must hold mutex_; clear() takes the lock itself, so code already holding it calls
// this instead.
void PendingPairing::clear_locked() {
    state_.reset();  // the state wipes its private key when released
    failures_.clear();
}

void PendingPairing::clear() {
    std::lock_guard lock(mutex_);
    clear_locked();
}

bool PendingPairing::pending() {
    std::lock_guard lock(mutex_);
    // No timer runs here: expiry takes effect when pending() or complete() is called, and an age
    // exactly equal to the lifetime counts as expired.
    if (state_ && clock_() - armed_at_ >= kPendingPairingLifetime) clear_locked();
    return state_.has_value();
}

PendingPairing::Result PendingPairing::complete(const PairingHandshakeRequest& request, std::string_view source) {
    std::lock_guard lock(mutex_);
    if (state_ && clock_() - armed_at_ >= kPendingPairingLifetime) clear_locked();
    if (!state_) return {Outcome::NoPending, {}};
    // The nonce is compared here in constant time before the completer's own check runs. A wrong
    // one costs this comparison and nothing else; the right one is the proof that only the
    // holder of the QR payload has, so no failure of others may stand in its way.
    const auto& expected = state_->nonce;
    // The sizes must match first, since sodium_memcmp reads the same number of bytes from both
    // texts.
    const bool same = expected.size() == request.nonce.size() &&
                      sodium_memcmp(expected.data(), request.nonce.data(), expected.size()) == 0;
    if (!same) {
        auto counted = failures_.find(source);
        if (counted == failures_.end()) {
            // Caps the map: once it is full, a new source is throttled without an entry, while
            // known sources keep their own counts.
            if (failures_.size() >= kMaxFailingSources) return {Outcome::Throttled, std::string(kTooManyFailedHandshakes)};
            counted = failures_.emplace(std::string(source), 0).first;
        }
        // A source gets kMaxFailedHandshakes mismatch answers, and further wrong nonces are
        // throttled without raising the count.
        if (counted->second >= kMaxFailedHandshakes) return {Outcome::Throttled, std::string(kTooManyFailedHandshakes)};
        ++counted->second;
        return {Outcome::Failed, "Nonce mismatch in pairing handshake"};
    }
    if (auto refusal = pairing_client_id_refusal(request.client_id); !refusal.empty())
        return {Outcome::Failed, std::move(refusal)};
    // The lock stays held during the completer, so of two correct answers arriving together the
    // second waits and, if the first succeeds, finds nothing pending.
    auto key = completer_(*state_, request);
    if (!key) return {Outcome::Failed, key.error().message()};
    clear_locked();
    return {Outcome::Paired, {}};
}

std::shared_ptr<PendingPairing> process_pending_pairing() {
    static const auto instance = std::make_shared<PendingPairing>();
    return instance;
}

}  // namespace velkor::vault
