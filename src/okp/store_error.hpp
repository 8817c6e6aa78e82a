#pragma once
// The failures of the protocol's Redis session store, with their display texts.

#include <string>

namespace velkor::okp::redis_store {

class RedisStoreError {
public:
    enum class Kind { FeatureDisabled, Connection, Serialization, Encryption, Redis };

    RedisStoreError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}  // NOLINT

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string to_string() const;

private:
    Kind kind_;
    std::string message_;
};

}  // namespace velkor::okp::redis_store
