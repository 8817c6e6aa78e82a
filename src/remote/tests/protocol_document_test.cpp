// docs/PROTOCOL.md section 5.2 against the code: the worked example's values are read out of the
// document, computed again from its words with libsodium and OpenSSL alone, and compared with
// what the daemon's own code gives; then a device written from the same words (its key
// derivations, capsule, frames and sealing done here with the bare primitives, the test client
// serving only as HTTP and WebSocket transport) pairs with a real router, sends a request and
// opens the frames the daemon sealed.

#include "remote_fixture.hpp"

#include "okp/frame.hpp"
#include "okp/frame_seal.hpp"
#include "okp/handshake.hpp"
#include "remote/session.hpp"
#include "util/json.hpp"
#include "vault/pairing.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace velkor::remote::testing {
namespace {

using Bytes = std::vector<unsigned char>;

// Reads the file in binary mode, so line ends reach the parsers below unchanged. A file that can't
// be opened gives an empty string rather than an error; it shows up later as a missing section
// 5.2.
std::string protocol_document() {
    std::ifstream in(VELKOR_SOURCE_DIR "/docs/PROTOCOL.md", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of section 5.2 ("### 5.2" up to the next "### ").
std::string keys_section(const std::string& document) {
    // The leading newline ties the match to the start of a line, and the space after the number
    // keeps a heading such as "### 5.20" from matching.
    const auto start = document.find("\n### 5.2 ");
    if (start == std::string::npos) return {};
    // Starting one past the match keeps the section's own heading from being found again. A "####
    // " subheading doesn't end the section, since its fourth character is no space.
    const auto end = document.find("\n### ", start + 1);
    return document.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The worked example's table: "<label>  <value>" lines of the section's fenced block, a label
// being words with single spaces and an indented line going on with the value above it.
std::map<std::string, std::string> example_table(const std::string& section) {
    std::map<std::string, std::string> table;
    // Only a fence line without a language tag matches, and the first one found counts as the
    // opening fence. A tagged block placed earlier in the section would have its closing fence
    // taken for it.
    const auto open = section.find("\n```\n");
    if (open == std::string::npos) return table;
    const auto close = section.find("\n```", open + 4);
    // The opening fence with its two newlines is five characters. With open at 100 and close at
    // 180, the table starts at 105 and is 75 characters long.
    std::istringstream lines(section.substr(open + 5, close - open - 5));
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.front() == ' ') {
            // Pieces are joined with nothing between them, so a long hex value wrapped over
            // several lines becomes one unbroken string.
            table[last] += line.substr(line.find_first_not_of(' '));
            continue;
        }
        // Two spaces end the label, which may hold single ones: in "daemon secret key  0a1b" the
        // gap is at 17 and the value starts at 19. An unindented line has to contain such a gap,
        // or substr below throws std::out_of_range.
        const auto gap = line.find("  ");
        last = line.substr(0, gap);
        table[last] = line.substr(line.find_first_not_of(' ', gap));
    }
    return table;
}

// The text between `before` and the next backtick, its line ends taken out.
std::string quoted_after(const std::string& section, const std::string& before) {
    // The caller's `before` has to end with the opening backtick, because the search for the
    // closing one starts right after it. Text that isn't found gives an empty string.
    const auto at = section.find(before);
    if (at == std::string::npos) return {};
    const auto from = at + before.size();
    std::string text = section.substr(from, section.find('`', from) - from);
    std::erase(text, '\n');
    return text;
}

// Decodes strictly: no separators are allowed, and the length check catches an odd digit, which
// the halved buffer size would otherwise round away. ADD_FAILURE marks the test failed but doesn't
// leave it, so callers go on with whatever was decoded.
Bytes from_hex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    std::size_t length = 0;
    if (sodium_hex2bin(out.data(), out.size(), hex.c_str(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length * 2 != hex.size())
        ADD_FAILURE() << "not hex: " << hex;
    out.resize(length);
    return out;
}

Bytes from_base64(const std::string& text) {
    // The text's own length is always room enough, as Base64 decodes to at most three bytes for
    // four characters; the buffer is cut to the real length afterwards.
    Bytes out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        ADD_FAILURE() << "not Base64: " << text;
    out.resize(length);
    return out;
}

std::string to_base64(const Bytes& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating zero, which must not stay in the string: 32 bytes
    // need 45 characters of buffer and give 44 of text.
    out.resize(out.size() - 1);
    return out;
}

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Takes the first part by value, so the caller's bytes stay as they are and calls can be nested to
// put a whole frame together.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// HKDF-SHA256 to 32 bytes through OpenSSL's own KDF, as RFC 5869 has it.
Bytes hkdf(const Bytes& salt, const Bytes& ikm, const std::string& info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    std::string digest = "SHA256";
    // The OpenSSL constructors take non-const pointers, hence the casts and the local digest
    // string; the derivation only reads them. The size 0 for the digest means "up to its
    // terminating zero", while the info goes in by its exact length, without one. The end marker
    // is required, as OpenSSL finds the array's length by it.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(32);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// The secret must be 32 bytes long: libsodium reads that many through the pointer without knowing
// the vector's size.
Bytes x25519_public(const Bytes& secret) {
    Bytes out(crypto_scalarmult_BYTES);
    crypto_scalarmult_base(out.data(), secret.data());
    return out;
}

Bytes x25519(const Bytes& secret, const Bytes& peer) {
    Bytes out(crypto_scalarmult_BYTES);
    // libsodium reports failure when the result is all zeros, which a peer key of small order
    // causes. The result is the raw shared secret and goes through hkdf before it serves as a key.
    EXPECT_EQ(crypto_scalarmult(out.data(), secret.data(), peer.data()), 0);
    return out;
}

// Writes the lowest byte first: 300 in two bytes becomes 2c 01. The size may be 8 at most, since a
// shift by 64 bits or more is undefined.
Bytes little_endian(std::uint64_t value, int size) {
    Bytes out(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    return out;
}

// The 17-byte header: version 1, type, subtype, channel, sequence, payload length.
Bytes frame_header(std::uint8_t type, std::uint16_t channel, std::uint64_t sequence, std::size_t payload_length) {
    // The parts add up to 3 + 2 + 8 + 4 = 17 bytes, so the channel starts at offset 3, the
    // sequence at 5 and the length at 13. parse_frame reads the same offsets back.
    Bytes header{1, type, 0};
    header = concat(header, little_endian(channel, 2));
    header = concat(header, little_endian(sequence, 8));
    return concat(header, little_endian(payload_length, 4));
}

// Gives the ciphertext with its 16-byte tag but not the nonce, which callers put in front
// themselves. The sequence is authenticated as eight little-endian bytes, so it has to equal the
// one in the frame header.
Bytes seal(const Bytes& key, std::uint64_t sequence, const Bytes& nonce, const std::string& plaintext) {
    const Bytes ad = little_endian(sequence, 8);
    Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written,
                                               reinterpret_cast<const unsigned char*>(plaintext.data()),
                                               plaintext.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                               key.data());
    out.resize(written);
    return out;
}

// The reverse of seal, with the nonce already split off. A wrong key, nonce or sequence, or
// altered bytes, makes the tag check fail and gives nullopt.
std::optional<std::string> open(const Bytes& key, std::uint64_t sequence, const Bytes& nonce, const Bytes& sealed) {
    const Bytes ad = little_endian(sequence, 8);
    std::string out(sealed.size(), '\0');
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written, nullptr,
                                                   sealed.data(), sealed.size(), ad.data(), ad.size(), nonce.data(),
                                                   key.data()) != 0)
        return std::nullopt;
    out.resize(written);
    return out;
}

struct DocumentKeys {
    std::string section;
    std::map<std::string, std::string> example;
    // A missing label fails the test without ending it: operator[] then inserts an empty value, so
    // the returned reference is valid. The check has to come before that insertion, which also
    // means a label is reported once only.
    const std::string& at(const std::string& label) {
        if (!example.contains(label)) ADD_FAILURE() << "the worked example has no line " << label;
        return example[label];
    }
};

DocumentKeys read_document() {
    DocumentKeys keys;
    keys.section = keys_section(protocol_document());
    keys.example = example_table(keys.section);
    return keys;
}

TEST(ProtocolDocument, TheWorkedExampleIsWhatTheTextAndTheCodeGive) {
    // sodium_init gives 1 when the library was already initialised, for example by another test in
    // this process, so only a negative value is a failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    DocumentKeys doc = read_document();
    ASSERT_FALSE(doc.section.empty()) << "docs/PROTOCOL.md has no section 5.2";
    ASSERT_FALSE(doc.example.empty()) << "section 5.2 has no worked example";

    // These values are the example's inputs; everything else in the table is computed from them
    // below and compared.
    const Bytes daemon_secret = from_hex(doc.at("daemon secret key"));
    const Bytes device_secret = from_hex(doc.at("device secret key"));
    const Bytes nonce = from_hex(doc.at("nonce bytes"));
    const Bytes client_nonce = from_hex(doc.at("client nonce"));
    const Bytes server_nonce = from_hex(doc.at("server nonce"));
    const Bytes frame_nonce = from_hex(doc.at("frame nonce"));
    const std::uint64_t sequence = std::stoull(doc.at("sequence"));
    const std::string plaintext = doc.at("plaintext");
    const std::string pairing_info = doc.at("pairing info");
    const std::string session_info = doc.at("session info");

    // From the words alone: X25519, HKDF-SHA256 and XChaCha20-Poly1305 as section 5.2 says.
    const Bytes daemon_public = x25519_public(daemon_secret);
    const Bytes device_public = x25519_public(device_secret);
    // Computed from the device's side; the check further down repeats it from the daemon's side,
    // and the two must agree.
    const Bytes shared = x25519(device_secret, daemon_public);
    const Bytes paired = hkdf(nonce, shared, pairing_info);
    // The paired key is the input key and the two nonces are the salt, the client's first.
    // Swapping them would give another session key.
    const Bytes session = hkdf(concat(client_nonce, server_nonce), paired, session_info);
    const Bytes sealed = seal(session, sequence, frame_nonce, plaintext);
    // The payload length counts the frame nonce too: a plaintext of 50 bytes gives 24 + 50 + 16 =
    // 90.
    const Bytes header = frame_header(1, 7, sequence, frame_nonce.size() + sealed.size());
    EXPECT_EQ(shared, x25519(daemon_secret, device_public));
    const std::vector<std::pair<std::string, Bytes>> derived = {
        {"daemon public key", daemon_public}, {"device public key", device_public}, {"shared secret", shared},
        {"paired key", paired},               {"session key", session},             {"ciphertext and tag", sealed},
        {"frame header", header},             {"associated data", little_endian(sequence, 8)},
    };
    for (const auto& [label, value] : derived) EXPECT_EQ(from_hex(doc.at(label)), value) << label;
    // The same bytes again, under the names of the JSON fields that carry them, now compared as
    // Base64 text so that padding and alphabet are checked as well.
    const std::vector<std::pair<std::string, Bytes>> encoded = {
        {"pubkey", daemon_public}, {"client_pubkey", device_public}, {"nonce", nonce}, {"server_nonce", server_nonce}};
    for (const auto& [label, value] : encoded) EXPECT_EQ(doc.at(label), to_base64(value)) << label;
    // Info strings go into the derivation byte for byte, so a stray trailing space in the table
    // would change the keys; the fixed lengths show that directly.
    EXPECT_EQ(pairing_info.size(), 28u);
    EXPECT_EQ(session_info.size(), 17u);

    // The daemon's code: the handshake, the session key, the seal, the frame and the capsule.
    TempFolder folder;
    // Declared after the folder, so it is destroyed before the folder it points to.
    velkor::testing::ScopedEnv vault_env{"VELKOR_VAULT_DIR", folder.path().string()};
    const vault::PairingState state(to_base64(daemon_secret), doc.at("pubkey"), doc.at("nonce"), "");
    // The daemon's code gets its own secret and the device's public key, the opposite half of what
    // the derivation above used, and must still arrive at the same paired key.
    auto key = vault::complete_pairing_handshake(state, {doc.at("client_pubkey"), doc.at("nonce"), "phone-1"});
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(Bytes(key->data(), key->data() + key->size()), paired);
    // Spans of fixed length don't check the vector behind them, so the table's nonces must really
    // hold 12 bytes here, and the frame nonce 24 below.
    const auto session_key = okp::derive_session_key(paired, std::span<const std::uint8_t, 12>(client_nonce.data(), 12),
                                                     std::span<const std::uint8_t, 12>(server_nonce.data(), 12));
    ASSERT_TRUE(session_key);
    EXPECT_EQ(Bytes(session_key->bytes().begin(), session_key->bytes().end()), session);
    // The nonce is passed in because a random one would make the ciphertext impossible to compare
    // with the document.
    auto payload = okp::seal_payload_with_nonce(*session_key, sequence,
                                                std::span<const std::uint8_t, 24>(frame_nonce.data(), 24),
                                                okp::handshake::as_bytes(plaintext));
    ASSERT_TRUE(payload);
    // Only channel, sequence and length are set. The comparison of the encoded frame therefore
    // also pins the header's defaults: version 1, type 1 and subtype 0.
    okp::framing::FrameHeader frame;
    frame.channel_id = 7;
    frame.sequence = sequence;
    frame.payload_len = static_cast<std::uint32_t>(payload->size());
    EXPECT_EQ(okp::framing::OkpFrame::make(frame, *payload).encode(), concat(concat(header, frame_nonce), sealed));
    // Opens the bytes computed from the text, not the daemon's own payload, so sealing and opening
    // can't agree with each other on a shared mistake.
    const auto opened = okp::open_payload(*session_key, sequence, concat(frame_nonce, sealed));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);

    const std::string capsule_text = quoted_after(doc.section, "The capsule of the example is `");
    const auto capsule = okp::handshake::read_okp_capsule(okp::handshake::as_bytes(capsule_text));
    ASSERT_TRUE(capsule) << capsule.error() << " in " << capsule_text;
    EXPECT_EQ(Bytes(capsule->client_nonce.begin(), capsule->client_nonce.end()), client_nonce);
    const auto reply = util::Json::parse(
        ws_auth_success_reply(capsule->network_context.rtt_bucket,
                              std::span<const std::uint8_t, 12>(server_nonce.data(), 12)));
    EXPECT_EQ(reply.at("server_nonce"), doc.at("server_nonce"));
    EXPECT_EQ(reply.at("status"), "authenticated");
}

// One message from the daemon, read as the section describes a frame.
struct WireFrame {
    std::uint8_t type = 0;
    std::uint16_t channel = 0;
    std::uint64_t sequence = 0;
    Bytes payload;
};

// A message too short for a header gives the default frame, whose type 0 then stops the calling
// test at its check for type 1.
WireFrame parse_frame(const std::string& message) {
    WireFrame frame;
    if (message.size() < 17) {
        ADD_FAILURE() << "a message of " << message.size() << " bytes is no frame";
        return frame;
    }
    // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended, and the
    // 64-bit result makes shifts of up to 56 bits valid.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(message[i])); };
    EXPECT_EQ(byte(0), 1u);
    frame.type = static_cast<std::uint8_t>(byte(1));
    frame.channel = static_cast<std::uint16_t>(byte(3) | byte(4) << 8);
    for (int i = 0; i < 8; ++i) frame.sequence |= byte(5 + static_cast<std::size_t>(i)) << (8 * i);
    std::uint64_t length = 0;
    for (int i = 0; i < 4; ++i) length |= byte(13 + static_cast<std::size_t>(i)) << (8 * i);
    // One WebSocket message has to hold exactly one frame, with nothing left over after the
    // payload.
    EXPECT_EQ(message.size(), 17 + length);
    frame.payload.assign(message.begin() + 17, message.end());
    return frame;
}

TEST(ProtocolDocument, ADeviceWrittenFromTheTextPairsSendsAndOpensTheDaemonsFrames) {
    ASSERT_EQ(sodium_init() >= 0, true);
    DocumentKeys doc = read_document();
    // The info strings come from the document, so a changed wording there makes this device derive
    // other keys and fail against the daemon.
    const std::string pairing_info = doc.at("pairing info");
    const std::string session_info = doc.at("session info");
    RouterFixture f;
    TestClient transport(f.port);

    // Pairing: the QR payload, a key pair of the device's own, the handshake.
    const auto generated = transport.generate();
    ASSERT_EQ(generated.status, 200) << generated.body;
    // Parsed twice, because qr_payload is itself JSON text inside a JSON string.
    const auto qr = util::Json::parse(util::Json::parse(generated.body).at("qr_payload").get<std::string>());
    Bytes device_secret(32);
    randombytes_buf(device_secret.data(), device_secret.size());
    const Bytes shared = x25519(device_secret, from_base64(qr.at("pubkey").get<std::string>()));
    const Bytes paired = hkdf(from_base64(qr.at("nonce").get<std::string>()), shared, pairing_info);
    // The nonce goes back exactly as the QR payload gave it. The client_id must be the one in the
    // upgrade request below, where its spaces are written as %20.
    const util::Json handshake = {{"client_pubkey", to_base64(x25519_public(device_secret))},
                                  {"nonce", qr.at("nonce")},
                                  {"client_id", "written from the text"}};
    const auto paired_answer = transport.http("POST", "/pairing/handshake", util::dump(handshake));
    ASSERT_EQ(paired_answer.status, 200) << paired_answer.body;

    // The session: the capsule, the reply, the session key.
    ASSERT_TRUE(transport.upgrade("/okp/ws?client_id=written%20from%20the%20text"));
    Bytes client_nonce(12);
    randombytes_buf(client_nonce.data(), client_nonce.size());
    util::Json capsule = {{"version", 1},           {"header_id", 0},
                          {"client_nonce", client_nonce}, {"server_profile_id", 0},
                          {"network_context", {{"rtt_bucket", 3}, {"path_hint", 0}}}, {"payload", util::Json::array()}};
    // The capsule goes out unsealed: the session key also depends on the server nonce, which
    // arrives only with the reply.
    ASSERT_TRUE(transport.send_raw(bytes_of(util::dump(capsule))));
    auto reply_text = transport.read_message();
    ASSERT_TRUE(reply_text) << reply_text.error().message();
    const auto reply = util::Json::parse(*reply_text);
    ASSERT_EQ(reply.at("status"), "authenticated") << *reply_text;
    EXPECT_EQ(reply.at("rtt_bucket"), 3);
    const Bytes server_nonce = from_base64(reply.at("server_nonce").get<std::string>());
    ASSERT_EQ(server_nonce.size(), 12u);
    const Bytes session = hkdf(concat(client_nonce, server_nonce), paired, session_info);

    // A sealed request, and an event sent meanwhile: both come back sealed by the daemon.
    const std::string request = R"({"jsonrpc":"2.0","method":"velkor.track.list","params":{},"id":41})";
    Bytes nonce(24);
    randombytes_buf(nonce.data(), nonce.size());
    const Bytes sealed = seal(session, 5, nonce, request);
    // The sequence 5 appears both in the header and in the seal, and the two must match for the
    // daemon to open the frame. Channel 9 is what the response is recognised by.
    ASSERT_TRUE(transport.send_raw(concat(concat(frame_header(1, 9, 5, nonce.size() + sealed.size()), nonce), sealed)));
    f.send_text_delta("from the daemon");

    std::optional<util::Json> response;
    std::optional<util::Json> event;
    std::optional<std::uint64_t> last_sequence;
    // The response and the event may arrive in either order, so the loop runs until both are
    // there. Frames on other channels go through the same checks and are then dropped; a failed
    // read ends the test.
    while (!response || !event) {
        auto message = transport.read_message();
        ASSERT_TRUE(message) << message.error().message();
        const WireFrame frame = parse_frame(*message);
        ASSERT_EQ(frame.type, 1);
        if (last_sequence) {
            // Sequences must rise strictly across both channels together, though gaps are allowed.
            EXPECT_GT(frame.sequence, *last_sequence);
        }
        last_sequence = frame.sequence;
        // A 24-byte nonce and a 16-byte tag are the least a sealed payload can hold; the check
        // also has to come before the iterators below step 24 bytes in.
        ASSERT_GE(frame.payload.size(), 40u);
        const auto plain = open(session, frame.sequence, Bytes(frame.payload.begin(), frame.payload.begin() + 24),
                                Bytes(frame.payload.begin() + 24, frame.payload.end()));
        ASSERT_TRUE(plain) << "a frame the daemon sealed does not open as the text says";
        // Bound to its own sequence: under another it does not open.
        EXPECT_FALSE(open(session, frame.sequence + 1, Bytes(frame.payload.begin(), frame.payload.begin() + 24),
                          Bytes(frame.payload.begin() + 24, frame.payload.end())));
        auto value = util::Json::parse(*plain);
        if (frame.channel == 9) response = std::move(value);
        else if (frame.channel == 1) event = std::move(value);
    }
    // The id and the method show that the daemon decrypted this very request, not merely that it
    // answered something.
    EXPECT_EQ(response->at("id"), 41);
    EXPECT_EQ(response->at("result").at("method"), "velkor.track.list");
    EXPECT_EQ(event->at("kind"), "TextDelta");
    EXPECT_EQ(event->at("text"), "from the daemon");
    transport.close();
    EXPECT_TRUE(f.wait_ended(1));
}

}  // namespace
}  // namespace velkor::remote::testing
