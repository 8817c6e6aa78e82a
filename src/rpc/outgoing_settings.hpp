#pragma once
// Where the outgoing requests of the Atlas live poll and the connector probes go, and how long
// each may take in all (connect, request, response and body together), so a silent peer cannot
// hold a caller.

#include "util/http_client.hpp"

#include <chrono>
#include <string>

namespace velkor::rpc {

struct OutgoingSettings {
    // The GitHub REST API host the live poll asks (tests point it at a fake on 127.0.0.1).
    std::string github_api_base = "https://api.github.com";
    // Options of the HTTP clients these methods make (tests add their certificate authority).
    util::HttpClientOptions http_options{};
    // One connector probe, from connect to the last byte of the body it reads.
    std::chrono::milliseconds connector_probe_timeout{10'000};
    // One card's request of the live poll, body included.
    std::chrono::milliseconds live_poll_request_timeout{15'000};
};

// How long a turn waits on its vendor: for the next piece of the answer (or for the stream to
// start), and for the whole answer. Passing either ends the turn as an error, and its request
// is torn down. The daemon reads them from VELKOR_VENDOR_IDLE_LIMIT_SECS and
// VELKOR_VENDOR_TOTAL_LIMIT_SECS.
struct TurnLimits {
    std::chrono::milliseconds idle{300'000};
    std::chrono::milliseconds total{3'600'000};
};

}  // namespace velkor::rpc
