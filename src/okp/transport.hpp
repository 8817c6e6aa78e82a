#pragma once
// The client-side transport interface of the protocol, its errors, close reasons and session
// record, the client module's request error, and base-URL trimming.

#include "util/async.hpp"
#include "util/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::okp::transport {

using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

class TransportError {
public:
    enum class Kind { AuthenticationFailed, ConnectionLost, Timeout, PayloadTooLarge, NotSupported, InvalidState, Protocol, Okp };

    TransportError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
    static TransportError protocol(std::string detail) { return TransportError(Kind::Protocol, std::move(detail)); }
    // Carries the display text of the library's top-level error.
    static TransportError okp(std::string okp_error_text) { return TransportError(Kind::Okp, std::move(okp_error_text)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const TransportError&, const TransportError&) = default;

private:
    TransportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using TransportResult = std::expected<T, TransportError>;

class CloseReason {
public:
    enum class Kind { NormalShutdown, Error, ServerDraining, ClientReconnecting };

    CloseReason(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
    static CloseReason error(std::string detail) { return CloseReason(Kind::Error, std::move(detail)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string to_string() const;

private:
    CloseReason(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

struct SessionTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

struct TransportSession {
    std::optional<std::string> session_token;
    std::optional<SessionTime> session_time;
    std::array<bool, 6> capability_flags{};
    std::uint8_t rtt_bucket = 0;
};

// Authenticate, receive, send, close; one operation at a time on a given transport.
class OkpTransport {
public:
    virtual ~OkpTransport() = default;
    virtual asio::awaitable<TransportResult<TransportSession>> authenticate() = 0;
    // A received message, or nothing once the inbound stream has ended.
    virtual asio::awaitable<TransportResult<std::optional<Bytes>>> recv() = 0;
    virtual asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> payload,
                                                        std::optional<std::string_view> channel) = 0;
    virtual asio::awaitable<TransportResult<void>> close(CloseReason reason) = 0;
};

// The error of the client module's HTTP requests.
class OkpClientError {
public:
    enum class Kind { Http, Decode, Crypto };
    static OkpClientError http(util::Error error) { return OkpClientError(Kind::Http, error.full()); }
    static OkpClientError decode(std::string detail) { return OkpClientError(Kind::Decode, std::move(detail)); }
    static OkpClientError crypto(std::string okp_error_text) { return OkpClientError(Kind::Crypto, std::move(okp_error_text)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string to_string() const;

private:
    OkpClientError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The text without its trailing run of "/".
std::string trim_base_url(std::string_view base_url);

}  // namespace velkor::okp::transport
