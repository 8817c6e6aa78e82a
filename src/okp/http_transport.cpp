/*
 * Implements a transport whose coroutines finish without waiting on anything, and writes two
 * response records as JSON. The session token is the one piece of state the operations use:
 * sending looks at it to choose its error, and closing drops it.
 */
#include "okp/http_transport.hpp"

#include "util/json.hpp"

namespace velkor::okp::http {

using transport::TransportError;
using transport::TransportResult;

asio::awaitable<TransportResult<transport::TransportSession>> OkpHttpTransport::authenticate() {
    co_return std::unexpected(TransportError(TransportError::Kind::NotSupported));
}

asio::awaitable<TransportResult<std::optional<transport::Bytes>>> OkpHttpTransport::recv() {
    co_return std::unexpected(TransportError(TransportError::Kind::NotSupported));
}

asio::awaitable<TransportResult<void>> OkpHttpTransport::send(std::span<const std::uint8_t>,
                                                              std::optional<std::string_view>) {
    // The token is tested first, so a caller without one gets InvalidState and a caller with one
    // gets NotSupported.
    if (!session_token_) co_return std::unexpected(TransportError(TransportError::Kind::InvalidState));
    co_return std::unexpected(TransportError(TransportError::Kind::NotSupported));
}

asio::awaitable<TransportResult<void>> OkpHttpTransport::close(transport::CloseReason) {
    // After this, send reports InvalidState again until a new token is set. Closing twice does no
    // harm.
    session_token_.reset();
    co_return TransportResult<void>{};
}

std::string ProfileResponse::to_json() const {
    util::OrderedJson j = util::OrderedJson::object();
    j["version"] = version;
    j["server_profile_id"] = server_profile_id;
    j["server_env_hash_b64"] = server_env_hash_b64;
    j["expected_rtt_buckets"] = expected_rtt_buckets;
    j["note"] = note;
    return util::dump(j);
}

std::string AuthResponse::to_json() const {
    util::OrderedJson j = util::OrderedJson::object();
    j["status"] = status;
    // An empty optional is written as null, so the member is present either way. Both arms are
    // wrapped because the conditional needs a common type.
    j["session_token"] = session_token ? util::OrderedJson(*session_token) : util::OrderedJson(nullptr);
    j["reason"] = reason ? util::OrderedJson(*reason) : util::OrderedJson(nullptr);
    return util::dump(j);
}

}  // namespace velkor::okp::http
