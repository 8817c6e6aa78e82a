#pragma once
// The one pending pairing of the process: the state armed by the last successful generate (the
// HTTP route or the interface's pairing QR, both go through here) and checked by the handshake.
// The lock is held across the key agreement and the key storage, so handshakes run one at a
// time. A pending pairing expires `kPendingPairingLifetime` after it was armed. Handshakes with a
// wrong nonce are counted per source address: a source with `kMaxFailedHandshakes` of them, and
// any new source once `kMaxFailingSources` have failed, get the short Throttled answer (nothing
// is logged for it), while the pending pairing stays (a stranger on the network cannot cancel the
// pairing the operator armed). The right nonce is served from every source, whatever others did.
// The bridge's pairing calls and the remote routes share the instance of `process_pending_pairing`.

#include "util/error.hpp"
#include "vault/pairing.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::vault {

inline constexpr std::chrono::minutes kPendingPairingLifetime{5};
inline constexpr unsigned kMaxFailedHandshakes = 5;
// Sources whose failures are remembered; once this many have failed, new ones are throttled at once.
inline constexpr std::size_t kMaxFailingSources = 1024;
inline constexpr std::string_view kTooManyFailedHandshakes = "Too many failed pairing handshakes";
// The account under which the bridge keeps its terminal redaction key; never a pairing client.
inline constexpr std::string_view kTerminalAuditMasterClientId = "velkor-terminal-audit-master";

inline constexpr std::string_view kReservedClientIdMessage =
    "The client id velkor-terminal-audit-master is reserved and cannot be paired";
// True for the id under which the terminal audit master key is kept.
inline bool is_reserved_client_id(std::string_view client_id) { return client_id == kTerminalAuditMasterClientId; }

// Why a client id cannot be paired: empty text when it can. Refuses the terminal master key's id,
// ids holding NUL or other control characters, and ids that cannot name a vault file.
std::string pairing_client_id_refusal(std::string_view client_id);

// The client id for log lines: control characters, quotes and backslashes escaped.
std::string escape_client_id(std::string_view client_id);

inline constexpr std::string_view kNoPendingPairing =
    "No pending pairing request active on server. Call /pairing/generate first.";

class PendingPairing {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How the key is derived and stored (complete_pairing_handshake by default; tests replace it).
    using Completer = std::function<util::Result<SecretBytes>(const PairingState&, const PairingHandshakeRequest&)>;

    explicit PendingPairing(Clock clock = {}, Completer completer = {});

    // Puts a new pending state in place (the old one is wiped and discarded).
    void arm(PairingState state);
    // A fresh state with its QR payload for `port`, armed; returns the payload and creation time.
    util::Result<std::pair<std::string, std::string>> generate(std::uint16_t port);

    enum class Outcome { Paired, NoPending, Failed, Throttled };
    struct Result {
        Outcome outcome = Outcome::NoPending;
        std::string message;  // the failure's message for Failed
    };
    // Checks the request against the pending state under the lock. Success clears the slot; a
    // wrong nonce counts against `source` (the peer's address; the empty text for the local
    // interface), which is answered Throttled at the limit; an expired state is cleared and
    // reported as none pending.
    Result complete(const PairingHandshakeRequest& request, std::string_view source = {});

    [[nodiscard]] bool pending();
    void clear();

private:
    void clear_locked();
    std::mutex mutex_;
    std::optional<PairingState> state_;
    std::chrono::steady_clock::time_point armed_at_{};
    std::map<std::string, unsigned, std::less<>> failures_;  // per source
    Clock clock_;
    Completer completer_;
};

// The process's one pending pairing.
std::shared_ptr<PendingPairing> process_pending_pairing();

}  // namespace velkor::vault
