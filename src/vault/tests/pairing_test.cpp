// The pairing handshake: QR payload, derivation of the pairing key on both sides, the refusals,
// and that a refused handshake stores nothing.

#include "vault/tests/test_env.hpp"

#include "util/json.hpp"
#include "util/time.hpp"
#include "vault/base64.hpp"
#include "vault/pairing.hpp"
#include "vault/session_key.hpp"
#include "vault/vault.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

namespace velkor::vault {
namespace {

using test::ScopedEnv;
using test::StandInSecretTool;
using test::TempDir;
using test::unique_id;

// The array starts as zeros and has a fixed size, so hex text for fewer than 32 bytes would leave
// the tail zero.
std::array<unsigned char, 32> bytes_from_hex(std::string_view hex) {
    std::array<unsigned char, 32> out{};
    size_t len = 0;
    sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr);
    return out;
}

// The span points into the label's own characters, so the label must outlive it; the callers pass
// constants and literals.
std::span<const unsigned char> label_bytes(std::string_view label) {
    return {reinterpret_cast<const unsigned char*>(label.data()), label.size()};
}

// The client's side of the handshake: its own key pair and what it derives.
struct Client {
    std::array<unsigned char, 32> secret{};
    std::array<unsigned char, 32> public_key{};
    // Any 32 random bytes will do as a private key, because X25519 clamps the scalar itself when
    // it multiplies.
    Client() {
        randombytes_buf(secret.data(), secret.size());
        crypto_scalarmult_base(public_key.data(), secret.data());
    }
    // Uses just the public key and nonce from the state, as a real client would after reading the
    // QR code. The agreement calls libsodium directly rather than the x25519 helper, so a match
    // with the daemon's key checks that step independently. The nonce is the HKDF salt and the
    // pairing label its info.
    SecretBytes derive(const PairingState& state) const {
        auto server_public = base64_decode(state.local_public_key);
        auto nonce = base64_decode(state.nonce);
        std::array<unsigned char, 32> shared{};
        EXPECT_EQ(crypto_scalarmult(shared.data(), secret.data(), server_public->data()), 0);
        return *hkdf_sha256(nonce->span(), shared, label_bytes(kPairingKeyLabel), 32);
    }
    // The nonce goes back as the Base64 text it came in, since the handshake compares the text and
    // not the decoded bytes.
    PairingHandshakeRequest request(const PairingState& state, std::string client_id) const {
        return {base64_encode(public_key), state.nonce, std::move(client_id)};
    }
};

class PairingTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // others take paths from it and outlives them.
    TempDir root;
    ScopedEnv home{"HOME", (root.path() / "home").string()};
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv vault_env{"VELKOR_VAULT_DIR", std::nullopt};
    StandInSecretTool tool{root.path() / "tool"};

    // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    PairingState fresh_state() {
        auto generated = generate_pairing_qr_payload(8787);
        EXPECT_TRUE(generated);
        return generated->first;
    }
    // A failed lookup counts as not stored, the same as an absent key.
    static bool stored(const std::string& client_id) {
        auto key = get_paired_key(client_id);
        return key && key->has_value();
    }
};

TEST_F(PairingTest, QrPayloadForPort8787) {
    auto generated = generate_pairing_qr_payload(8787);
    ASSERT_TRUE(generated);
    const auto& [state, json] = *generated;

    EXPECT_EQ(json.find_first_of(" \t\r\n"), std::string::npos);
    EXPECT_EQ(json.rfind("{\"service\":\"_velkor._tcp.local.\",\"port\":8787,\"pubkey\":\"", 0), 0u) << json;
    EXPECT_TRUE(json.ends_with(",\"version\":\"v1\"}")) << json;
    // Compares the whole text, so the order of the members is fixed as well as their values.
    EXPECT_EQ(json, "{\"service\":\"_velkor._tcp.local.\",\"port\":8787,\"pubkey\":\"" + state.local_public_key +
                        "\",\"nonce\":\"" + state.nonce + "\",\"version\":\"v1\"}");
    // 32 bytes make 11 groups of four characters, 44 in all; the last group holds two bytes and so
    // ends in one padding character.
    EXPECT_EQ(state.local_public_key.size(), 44u);
    EXPECT_EQ(state.nonce.size(), 44u);
    EXPECT_EQ(state.local_private_key.size(), 44u);

    // The public key belongs to the private key.
    auto secret = base64_decode(state.local_private_key);
    ASSERT_TRUE(secret && secret->size() == 32);
    auto expected_public = x25519_public_key(secret->span().first<32>());
    EXPECT_EQ(base64_encode(expected_public.span()), state.local_public_key);
    EXPECT_EQ(base64_decode(state.nonce)->size(), 32u);

    // The UTC offset has to be written out; a time ending in Z would fail here although it names
    // the same instant.
    EXPECT_TRUE(state.created_at.ends_with("+00:00")) << state.created_at;
    EXPECT_TRUE(util::parse_rfc3339(state.created_at).has_value());

    // A second payload has a new key and nonce; port 0 and 65535 are carried as bare numbers.
    auto other = generate_pairing_qr_payload(65535);
    ASSERT_TRUE(other);
    EXPECT_NE(other->first.local_private_key, state.local_private_key);
    EXPECT_NE(other->first.nonce, state.nonce);
    EXPECT_EQ(util::Json::parse(other->second)["port"], 65535);
    EXPECT_EQ(util::Json::parse(generate_pairing_qr_payload(0)->second)["port"], 0);
}

TEST_F(PairingTest, BothSidesDeriveTheSameStoredKey) {
    const PairingState state = fresh_state();
    const Client client;
    const std::string id = unique_id("phone");

    auto key = complete_pairing_handshake(state, client.request(state, id));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->size(), 32u);
    // The two keys are computed from opposite halves of the key pairs, so equality shows that
    // salt, label and length agree on both sides.
    EXPECT_EQ(*key, client.derive(state));
    auto kept = get_paired_key(id);
    // There are two layers to check: the lookup can fail, and a lookup that worked can still find
    // no key.
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, *key);

    // The state is not consumed: the same answer gives the same key; a second client id stores a
    // second entry, and the first stays.
    auto again = complete_pairing_handshake(state, client.request(state, id));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
    const std::string second = unique_id("tablet");
    auto other = complete_pairing_handshake(state, client.request(state, second));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, *key);
    EXPECT_TRUE(stored(second));
    EXPECT_TRUE(stored(id));

    // Another client with the same state derives another key.
    const Client stranger;
    // The nonce and label are the same as before, so the difference comes from the client's key
    // pair alone.
    auto third = complete_pairing_handshake(state, stranger.request(state, unique_id("stranger")));
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *key);
}

TEST_F(PairingTest, RefusedHandshakesStoreNothing) {
    const PairingState state = fresh_state();
    const Client client;
    const std::string good_key = base64_encode(client.public_key);
    // Base64 is case-sensitive, so changing the case gives another nonce. The cast to unsigned
    // char is needed because tolower and toupper are undefined for negative values.
    std::string lower_nonce = state.nonce;
    for (auto& c : lower_nonce) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upper_nonce = state.nonce;
    for (auto& c : upper_nonce) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Drops the single padding character, 44 down to 43. A lenient decoder would still read the
    // same 32 bytes, so this case shows that the text itself must match.
    std::string unpadded = state.nonce;
    while (unpadded.ends_with('=')) unpadded.pop_back();

    struct Case {
        const char* name;
        PairingState state;
        std::string pubkey;
        std::string nonce;
        std::string error_prefix;
    };
    // Each damaged state is a copy with one field changed, so the expected message can come from
    // that field only.
    PairingState broken_private = state;
    broken_private.local_private_key = "****";
    PairingState short_private = state;
    // 31 bytes encode to valid Base64, so this reaches the length check instead of failing to
    // decode.
    short_private.local_private_key = base64_encode(std::vector<unsigned char>(31, 1));
    PairingState bad_nonce = state;
    // The matching case sends this same text as its nonce. It therefore passes the comparison and
    // fails only when the nonce is decoded.
    bad_nonce.nonce = "not-base64";

    const std::vector<Case> cases = {
        {"nonce without padding", state, good_key, unpadded, "Nonce mismatch in pairing handshake"},
        {"nonce in lower case", state, good_key, lower_nonce, "Nonce mismatch in pairing handshake"},
        {"nonce in upper case", state, good_key, upper_nonce, "Nonce mismatch in pairing handshake"},
        {"nonce with a line end", state, good_key, state.nonce + "\n", "Nonce mismatch in pairing handshake"},
        // The nonce is checked before any Base64 is decoded.
        {"mismatch before bad key", state, "****", "x", "Nonce mismatch in pairing handshake"},
        {"client key of 31 bytes", state, base64_encode(std::vector<unsigned char>(31, 9)), state.nonce,
         "Invalid client public key: "},
        {"client key of 33 bytes", state, base64_encode(std::vector<unsigned char>(33, 9)), state.nonce,
         "Invalid client public key: "},
        {"client key not Base64", state, "!!", state.nonce, "Invalid client public key: "},
        {"private key not Base64", broken_private, good_key, state.nonce, "Invalid local private key: "},
        {"private key of 31 bytes", short_private, good_key, state.nonce, "Invalid local private key: "},
        {"nonce not Base64", bad_nonce, good_key, "not-base64", "Invalid nonce bytes: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case keeps a key stored by one case from being taken for another's.
        const std::string id = unique_id("refused");
        auto key = complete_pairing_handshake(c.state, {c.pubkey, c.nonce, id});
        ASSERT_FALSE(key);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(key.error().message().rfind(c.error_prefix, 0), 0u) << key.error().message();
        // Prefixes ending in a colon and space must be followed by a reason; the nonce mismatch
        // message may stand alone.
        if (c.error_prefix.ends_with(": ")) {
            EXPECT_GT(key.error().message().size(), c.error_prefix.size());
        }
        EXPECT_FALSE(stored(id));
    }
}

TEST_F(PairingTest, LowOrderClientKeysAreRefused) {
    const PairingState state = fresh_state();
    // Points of small order on Curve25519 (and their non-canonical encodings): each makes the
    // shared secret all zero, whatever the private key.
    const std::vector<std::string_view> low_order = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    // With an all-zero shared secret the pairing key would follow from the nonce and label alone,
    // and neither private key would matter, so the handshake has to stop before it derives
    // anything.
    for (const auto hex : low_order) {
        SCOPED_TRACE(std::string(hex));
        const std::string id = unique_id("low-order");
        // Each point is sent as well-formed Base64 of 32 bytes, so neither the decoding nor the
        // length check can be what refuses it.
        auto key = complete_pairing_handshake(state, {base64_encode(bytes_from_hex(hex)), state.nonce, id});
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message().rfind("Invalid client public key: ", 0), 0u) << key.error().message();
        // The prefix is shared with the decoding and length errors, so this word shows that the
        // refusal was for the point itself.
        EXPECT_NE(key.error().message().find("low-order"), std::string::npos);
        EXPECT_FALSE(stored(id));
    }
}

TEST_F(PairingTest, ClientIdWithSlashIsRefusedByTheVault) {
    const PairingState state = fresh_state();
    const Client client;
    // Covers path separators, the empty id and the two directory names; the keys and the nonce are
    // good, so only the id can be at fault.
    for (const std::string id : {"../escape", "a/b", "/", "", ".", ".."}) {
        SCOPED_TRACE(id);
        auto key = complete_pairing_handshake(state, client.request(state, id));
        ASSERT_FALSE(key);
        // Storing under the same id directly must fail too, and the handshake has to pass on that
        // message unchanged.
        EXPECT_EQ(key.error().message(), store_paired_key(id, client.public_key).error().message());
    }
    // The refusal must come before any keychain command is run.
    EXPECT_TRUE(tool.runs().empty()) << tool.log_bytes();
    // Files under tool/ are the only ones accepted below the root, so a vault file written
    // anywhere else in it, such as one reached through "../escape", fails the test.
    for (const auto& f : test::files_below(root.path())) EXPECT_EQ(f.rfind("tool/", 0), 0u) << f;
}

TEST_F(PairingTest, SessionKeyBindsPairingKeyAndBothNonces) {
    std::array<unsigned char, 32> pairing_key{};
    randombytes_buf(pairing_key.data(), pairing_key.size());
    std::array<unsigned char, 12> client_nonce{};
    std::array<unsigned char, 12> server_nonce{};
    randombytes_buf(client_nonce.data(), client_nonce.size());
    randombytes_buf(server_nonce.data(), server_nonce.size());

    const SecretBytes session = derive_velkor_session_key(pairing_key, client_nonce, server_nonce).value();
    // Builds the salt by hand, client nonce first, so the layout is checked against a second
    // construction and not only against the function itself.
    std::array<unsigned char, 24> salt{};
    std::copy(client_nonce.begin(), client_nonce.end(), salt.begin());
    std::copy(server_nonce.begin(), server_nonce.end(), salt.begin() + 12);
    // The label is spelled out instead of using the constant. A changed constant would break
    // agreement with existing clients, and here it fails the test.
    EXPECT_EQ(session, *hkdf_sha256(salt, pairing_key, label_bytes("velkor-session-v1"), 32));
    EXPECT_EQ(session, derive_session_key(pairing_key, client_nonce, server_nonce).value());
    EXPECT_EQ(session.size(), 32u);

    // Swapping the nonces reorders the 24 salt bytes, so each side's role is bound into the key.
    EXPECT_NE(session, derive_velkor_session_key(pairing_key, server_nonce, client_nonce).value());
    // Flips a single bit of the pairing key and leaves both nonces as they were.
    pairing_key[0] ^= 1;
    EXPECT_NE(session, derive_velkor_session_key(pairing_key, client_nonce, server_nonce).value());
}

}  // namespace
}  // namespace velkor::vault
