/*
 * Declares a store of session records keyed by session id: an abstract interface and an
 * implementation over an ordered map guarded by a shared mutex. Records come out by value, so
 * editing a returned one leaves the table as it was; changes go in through insert, touch and
 * remove. create_record belongs to the in-memory class alone, and its result is in the form insert
 * takes. Time comes from an injected clock function, so a caller can drive it by hand.
 */
#pragma once
// Records of scaffold WebSocket sessions: a bounded in-memory table that evicts the least
// recently active records when full and drops old or closing ones on cleanup.

#include "okp/session.hpp"

#include <boost/uuid/uuid.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor::okp::session_store {

using Endpoint = session::Endpoint;

class SessionId {
public:
    SessionId();  // a fresh random version-4 UUID
    static std::expected<SessionId, std::string> parse(std::string_view text);
    static SessionId from_bytes(const std::array<std::uint8_t, 16>& bytes);
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::array<std::uint8_t, 16> bytes() const;
    bool operator==(const SessionId&) const = default;
    bool operator<(const SessionId& o) const { return uuid_ < o.uuid_; }
    struct Hash {
        std::size_t operator()(const SessionId& id) const noexcept;
    };

private:
    boost::uuids::uuid uuid_{};
};

struct SessionMetadata {
    std::vector<std::string> tags;
    std::optional<std::string> note;
    std::map<std::string, std::string> attributes;
};

struct WsSessionRecord {
    SessionMetadata metadata;
    WsConfig config;
    MonoTime created_at;
    MonoTime last_activity;
    Endpoint peer;
    session::SessionState state;
    SessionId session_id;
    // Same width as the result of hash_session_key, of which only the first 8 bytes can differ
    // between keys. Empty means the record carries no hash.
    std::optional<std::array<std::uint8_t, 32>> key_hash;
};

// 8 little-endian bytes of SipHash-1-3 (keys 0, 0) over the length-prefixed key, then 24 zeros.
[[nodiscard]] std::array<std::uint8_t, 32> hash_session_key(const SessionKey& key);

class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual void insert(WsSessionRecord record) = 0;
    [[nodiscard]] virtual std::optional<WsSessionRecord> get(const SessionId& id) const = 0;
    virtual std::optional<WsSessionRecord> remove(const SessionId& id) = 0;
    virtual void touch(const SessionId& id) = 0;
    virtual std::size_t cleanup(std::chrono::nanoseconds max_age) = 0;
    [[nodiscard]] virtual std::size_t len() const = 0;
    [[nodiscard]] virtual std::vector<WsSessionRecord> all_sessions() const = 0;
};

class InMemorySessionStore : public SessionStore {
public:
    // The 10000 matches the default in SessionStoreBuilder, so both ways of building a store start
    // from the same limit; change them together.
    explicit InMemorySessionStore(MonoClock clock = system_mono_clock()) : InMemorySessionStore(10000, std::move(clock)) {}
    // A full store evicts a tenth of its records (at least one) before an insert.
    static InMemorySessionStore with_capacity(std::size_t n, MonoClock clock = system_mono_clock()) {
        return InMemorySessionStore(n, std::move(clock));
    }

    [[nodiscard]] WsSessionRecord create_record(SessionId id, const session::AuthenticatedSession& session,
                                                SessionMetadata metadata) const;

    void insert(WsSessionRecord record) override;
    [[nodiscard]] std::optional<WsSessionRecord> get(const SessionId& id) const override;
    std::optional<WsSessionRecord> remove(const SessionId& id) override;
    void touch(const SessionId& id) override;
    std::size_t cleanup(std::chrono::nanoseconds max_age) override;
    [[nodiscard]] std::size_t len() const override;
    [[nodiscard]] std::vector<WsSessionRecord> all_sessions() const override;
    [[nodiscard]] std::size_t max_sessions() const noexcept { return max_sessions_; }

private:
    // Private, so a custom capacity has to come through with_capacity, which the builder calls
    // too.
    InMemorySessionStore(std::size_t max, MonoClock clock);
    struct Table {
        // Guards sessions: readers may hold it shared, while a change to the map needs it
        // exclusively.
        mutable std::shared_mutex lock;
        std::map<SessionId, WsSessionRecord> sessions;
    };
    MonoClock clock_;
    // Copies of a store share this one table and its lock, so an insert through one copy is seen
    // by the others. The mutex can be neither copied nor moved; the pointer is what keeps the
    // store copyable.
    std::shared_ptr<Table> table_;
    std::size_t max_sessions_;
};

class SessionStoreBuilder {
public:
    SessionStoreBuilder& max_sessions(std::size_t n) { max_ = n; return *this; }
    [[nodiscard]] InMemorySessionStore build_in_memory(MonoClock clock = system_mono_clock()) const {
        return InMemorySessionStore::with_capacity(max_, std::move(clock));
    }

private:
    std::size_t max_ = 10000;
};

}  // namespace velkor::okp::session_store
