/*
 * Keeps session records in memory under UUID keys and makes room when the table is full.
 * create_record takes a snapshot of a live session but does not store it; insert does, and later
 * changes to the session do not reach the stored record. Readers take the shared lock and writers
 * the exclusive one, and lookups return copies, so no caller holds a reference into the table.
 * Both touch and cleanup use the store's own clock, which should be the one the sessions use for
 * their times to be comparable.
 */
#include "okp/session_store.hpp"

#include "crypto/primitives.hpp"
#include "crypto/siphash.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace velkor::okp::session_store {

SessionId::SessionId() {
    // One generator per thread, so ids can be made on several threads without a lock.
    thread_local boost::uuids::random_generator gen;
    uuid_ = gen();
}

std::expected<SessionId, std::string> SessionId::parse(std::string_view text) {
    try {
        SessionId id;
        // The generator throws on malformed text; the catch turns that into an error value. The
        // random id drawn by the constructor is overwritten.
        id.uuid_ = boost::uuids::string_generator()(text.begin(), text.end());
        return id;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid UUID: ") + e.what());
    }
}

// Takes the 16 bytes as they are, with no check of version or variant bits; bytes() gives the same
// 16 back.
SessionId SessionId::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    SessionId id;
    std::memcpy(id.uuid_.data, bytes.data(), 16);
    return id;
}

std::string SessionId::to_string() const { return boost::uuids::to_string(uuid_); }

std::array<std::uint8_t, 16> SessionId::bytes() const {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), uuid_.data, 16);
    return out;
}

std::size_t SessionId::Hash::operator()(const SessionId& id) const noexcept {
    // Folds the two 8-byte halves together with XOR, which suits random ids. Ids with equal halves
    // all hash to 0.
    return static_cast<std::size_t>(crypto::get_le(id.uuid_.data, 8) ^ crypto::get_le(id.uuid_.data + 8, 8));
}

std::array<std::uint8_t, 32> hash_session_key(const SessionKey& key) {
    // 8 length bytes and 32 key bytes make the 40.
    std::array<std::uint8_t, 40> msg{};
    msg[0] = 32;  // the key's length as 8 little-endian bytes
    std::copy(key.bytes().begin(), key.bytes().end(), msg.begin() + 8);
    const std::uint64_t h = crypto::siphash13(0, 0, msg);
    // The message contains a plain copy of the key, so it is wiped once hashed.
    crypto::wipe(msg);
    std::array<std::uint8_t, 32> out{};
    // Writes the 64-bit hash lowest byte first: 0x0102 gives 0x02, then 0x01. The other 24 bytes
    // of the result stay zero.
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(h >> (8 * i));
    return out;
}

InMemorySessionStore::InMemorySessionStore(std::size_t max, MonoClock clock)
    : clock_(std::move(clock)), table_(std::make_shared<Table>()), max_sessions_(max) {}

WsSessionRecord InMemorySessionStore::create_record(SessionId id, const session::AuthenticatedSession& s,
                                                    SessionMetadata metadata) const {
    std::optional<std::array<std::uint8_t, 32>> key_hash;
    // Only an Active session has a key hash; a record made during Rekeying has none.
    if (const auto* active = s.state().get<session::Active>()) key_hash = hash_session_key(active->session_key);
    return WsSessionRecord{std::move(metadata), s.config(), s.created_at(), clock_(), s.peer(), s.state(), id, key_hash};
}

void InMemorySessionStore::insert(WsSessionRecord record) {
    std::size_t count = 0;
    {
        // The shared lock must end with this block, since asking for the exclusive lock while
        // holding it would deadlock.
        std::shared_lock lock(table_->lock);
        count = table_->sessions.size();
    }
    if (count >= max_sessions_) {
        std::unique_lock lock(table_->lock);
        // A tenth of the capacity, and at least one record, so a small store still makes room.
        const std::size_t k = std::max<std::size_t>(max_sessions_ / 10, 1);
        // Keeps by_age[i] in range below. With a capacity of 25, k is 2 and the two records idle
        // longest go; with a capacity of 5, k is 1.
        if (table_->sessions.size() >= k) {
            std::vector<std::pair<SessionId, MonoTime>> by_age;
            by_age.reserve(table_->sessions.size());
            for (const auto& [id, r] : table_->sessions) by_age.emplace_back(id, r.last_activity);
            std::stable_sort(by_age.begin(), by_age.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
            for (std::size_t i = 0; i < k; ++i) table_->sessions.erase(by_age[i].first);
        }
    }
    std::unique_lock lock(table_->lock);
    // Copied out first, so the key does not depend on a record that is being moved from. An
    // existing record with this id is replaced.
    const SessionId id = record.session_id;
    table_->sessions.insert_or_assign(id, std::move(record));
}

std::optional<WsSessionRecord> InMemorySessionStore::get(const SessionId& id) const {
    std::shared_lock lock(table_->lock);
    auto it = table_->sessions.find(id);
    if (it == table_->sessions.end()) return std::nullopt;
    return it->second;
}

std::optional<WsSessionRecord> InMemorySessionStore::remove(const SessionId& id) {
    std::unique_lock lock(table_->lock);
    // Unlinks the node whole, so the record is moved out to the caller without a copy.
    auto node = table_->sessions.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void InMemorySessionStore::touch(const SessionId& id) {
    std::unique_lock lock(table_->lock);
    // An unknown id is ignored, so touching a session that was just evicted does not bring it
    // back.
    if (auto it = table_->sessions.find(id); it != table_->sessions.end()) it->second.last_activity = clock_();
}

// Removes closing sessions whatever their age, and others once idle for max_age or longer: with 60
// s, a record idle for exactly 60 s goes. A max_age of zero empties the table. Returns the number
// removed.
std::size_t InMemorySessionStore::cleanup(std::chrono::nanoseconds max_age) {
    std::unique_lock lock(table_->lock);
    const MonoTime now = clock_();
    return std::erase_if(table_->sessions, [&](const auto& kv) {
        const auto& r = kv.second;
        // A last activity later than now counts as age zero instead of a negative age.
        const auto age = now > r.last_activity ? now - r.last_activity : std::chrono::nanoseconds::zero();
        return r.state.template is<session::Closing>() || age >= max_age;
    });
}

std::size_t InMemorySessionStore::len() const {
    std::shared_lock lock(table_->lock);
    return table_->sessions.size();
}

// Copies every record under the shared lock, so writers wait for the whole copy; the order is that
// of the table.
std::vector<WsSessionRecord> InMemorySessionStore::all_sessions() const {
    std::shared_lock lock(table_->lock);
    std::vector<WsSessionRecord> out;
    out.reserve(table_->sessions.size());
    for (const auto& [_, r] : table_->sessions) out.push_back(r);
    return out;
}

}  // namespace velkor::okp::session_store
