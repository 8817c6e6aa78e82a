/*
 * Turns a store error into display text by putting a wording picked from its kind before the
 * stored message.
 */
#include "okp/store_error.hpp"

namespace velkor::okp::redis_store {

std::string RedisStoreError::to_string() const {
    switch (kind_) {
        case Kind::FeatureDisabled: return "redis-session-store feature not enabled";
        case Kind::Connection: return "connection failed: " + message_;
        case Kind::Serialization: return "serialization failed: " + message_;
        case Kind::Encryption: return "encryption failed: " + message_;
        case Kind::Redis: return "redis error: " + message_;
    }
    // Reached only when kind_ holds a value outside the enumerators.
    return "redis error: " + message_;
}

}  // namespace velkor::okp::redis_store
