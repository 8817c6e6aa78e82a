#pragma once
// The core's one HTTP client: libcurl's multi interface driven by an Asio executor. HTTP/2 where
// the server offers it over TLS, TLS verified against the system trust store, proxies from the
// environment (http_proxy, https_proxy, no_proxy, ...). No time limits unless a request sets
// them, no redirects followed, no content decoding.
//
// Responses are read either whole (send) or as a stream of body chunks (open). Dropping an
// HttpStream before its end aborts the transfer and closes its connection (an HTTP/2 stream is
// reset instead).
//
// Coroutine note (g++ 12): build a request in a named variable and pass that (or std::move it);
// a braced temporary written inside a co_await expression, `co_await client.send({.url = u})`,
// is miscompiled by g++ 12's coroutine lowering.
//
// Every error text is libcurl's own description of the failure (for example
// "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"), except the
// refusals made before a request is built (bad header, bad method).

#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::util {

// A header's value may be a credential (Authorization): it is wiped whenever a header releases
// or replaces it, so no copy of a request outlives the request in memory.
struct HttpHeader {
    std::string name;
    std::string value;

    HttpHeader() = default;
    HttpHeader(std::string header_name, std::string header_value)
        : name(std::move(header_name)), value(std::move(header_value)) {}
    HttpHeader(const HttpHeader&) = default;
    HttpHeader(HttpHeader&&) noexcept = default;
    HttpHeader& operator=(const HttpHeader& other);
    HttpHeader& operator=(HttpHeader&& other) noexcept;
    ~HttpHeader();
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    std::vector<HttpHeader> headers{};
    std::string body{};  // sent for any method but GET and HEAD when not empty; always for POST
    // Limits for this request; none by default.
    std::optional<std::chrono::milliseconds> connect_timeout{};
    std::optional<std::chrono::milliseconds> timeout{};  // whole transfer
};

struct HttpResponseHead {
    int status = 0;
    std::vector<HttpHeader> headers;  // in arrival order, names in lower case

    // The first header of that name (case-insensitive), or nothing.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body;
};

// The standard reason phrase of a status code ("Not Found"), or nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(int status);
// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string http_status_text(int status);

// Refuses a header the request line could not carry: an empty name, a name outside the token
// characters, or a value containing CR, LF or NUL. The error names the header, never its value.
Status validate_http_header(std::string_view name, std::string_view value);

// True for an absolute http or https URL with a host.
bool is_absolute_http_url(std::string_view url);

class HttpStream;

struct HttpClientOptions {
    // A PEM file of extra certificate authorities trusted besides the system store (tests).
    std::string extra_ca_file{};
    // Largest amount of body data held for a slow reader before the transfer pauses.
    std::size_t max_buffered_body = 1 << 20;
};

class HttpClient {
public:
    explicit HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the response head. An error means no response arrived
    // (refused header, bad URL, connection, name resolution or TLS failure, transfer broken
    // before the head).
    boost::asio::awaitable<Result<HttpStream>> open(HttpRequest request);

    // Sends the request and reads the whole response.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

    [[nodiscard]] const boost::asio::any_io_executor& executor() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The body of one response, read chunk by chunk. Move-only; dropping it before the end aborts
// the transfer.
class HttpStream {
public:
    HttpStream() = default;
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;
    ~HttpStream();

    [[nodiscard]] const HttpResponseHead& head() const { return head_; }
    [[nodiscard]] int status() const { return head_.status; }

    struct Transfer;
    // Used by the client when the head has arrived.
    HttpStream(std::shared_ptr<Transfer> transfer, HttpResponseHead head);
    void set_head(HttpResponseHead head) { head_ = std::move(head); }

    // The next piece of the body as it arrived (possibly several network reads joined); nothing
    // at the end of the body; an error when the transfer breaks.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();

    // The rest of the body.
    boost::asio::awaitable<Result<std::string>> read_all();

private:
    void abort();

    std::shared_ptr<Transfer> transfer_;
    HttpResponseHead head_;
};

}  // namespace velkor::util
