#pragma once
// Server-sent events: an incremental parser of the text/event-stream format and a reader that
// sends one request through the HTTP client and yields the stream's events.
//
// The reader sends its request when first asked for an item. It accepts the response only when
// the status is exactly 200 and the media type of Content-Type is text/event-stream (parameters
// allowed); it then yields one SseOpen notice, then one SseEvent per event of the stream. The end
// of the body is the end of the stream (nothing more is yielded), not an error. Error texts:
//   "Invalid status code: 401 Unauthorized"      any other status (the body is not read)
//   "Invalid header value: \"text/html\""        another or a missing Content-Type (quoted,
//                                                with non-visible bytes escaped as \xNN)
//   libcurl's own description                    connection or transfer failures
//   "Invalid UTF-8 in event stream"              a body that is not valid UTF-8
//   "Event stream line too long"                 a line, or one event's data, beyond 16 MiB
// After an error or the end, the reader yields nothing more. Dropping the reader closes the
// connection.

#include "util/error.hpp"
#include "util/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::util {

struct SseEvent {
    std::string event = "message";  // the "event" field, "message" when absent
    std::string data;               // the data lines joined by LF
    std::string id;                 // the last event id seen on the stream
    std::optional<std::uint64_t> retry;  // the "retry" field of this event, when valid

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The response was accepted; events follow.
struct SseOpen {
    HttpResponseHead head;
};

using SseItem = std::variant<SseOpen, SseEvent>;

// Codes carried by the reader's errors (Error::code()).
enum class SseErrorCode : int {
    Transport = 1,
    InvalidStatus = 2,
    InvalidContentType = 3,
    InvalidUtf8 = 4,
    TooLong = 5,
};

// Incremental text/event-stream parser: lines end in CRLF, LF or CR (also when split across
// chunks), a leading byte-order mark is skipped, comments (":...") are ignored, a blank line
// dispatches the event being built when it has data. At the end of the body, an event that has
// data but lacks its final blank line (or final line end) is dispatched too rather than lost.
class SseParser {
public:
    // The longest line, and the most data one event may gather, before the stream is refused.
    static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

    // Parses more of the body, appending the events it completes.
    Status feed(std::string_view bytes, std::vector<SseEvent>& events);
    // The end of the body: the last event when it has data but was not terminated.
    std::optional<SseEvent> finish();

private:
    // false when the event's data would grow beyond the limit.
    bool process_line(std::string_view line, std::vector<SseEvent>& events);

    std::string pending_;      // bytes of an unfinished line
    bool skip_lf_ = false;     // the previous chunk ended in CR
    bool started_ = false;     // the byte-order mark check is done
    bool has_data_ = false;
    std::string event_;
    std::string data_;
    std::string last_id_;
    std::optional<std::uint64_t> retry_;
};

// Formats a header value as the "Invalid header value: " error shows it: in double quotes, with
// a double quote escaped and bytes outside tab and printable ASCII written as \xNN (lower-case
// hex).
std::string quote_header_value(std::string_view value);

class SseReader {
public:
    // Prepares the reader; adds "Accept: text/event-stream". Fails with "expected a cloneable
    // request" when the URL is not an absolute http(s) URL; nothing is sent here.
    static Result<SseReader> create(std::shared_ptr<HttpClient> client, HttpRequest request);

    SseReader(SseReader&&) noexcept;
    SseReader& operator=(SseReader&&) noexcept;
    ~SseReader();

    // The next item; nothing at the end of the stream; an error (see above) ends the reader.
    boost::asio::awaitable<Result<std::optional<SseItem>>> next();

    // Every item that is ready, at least one, handed over together (one resumption for all the
    // events of the chunks read so far instead of one per event): the open notice alone, then the
    // events in stream order. An empty batch is the end of the stream. An error comes after the
    // items parsed before it have been handed over, and ends the reader, as with next().
    boost::asio::awaitable<Result<std::vector<SseItem>>> next_batch();

private:
    SseReader(std::shared_ptr<HttpClient> client, HttpRequest request);
    // Sends the request and checks the head: the open notice, or the error that ends the reader.
    boost::asio::awaitable<Result<SseItem>> open_stream();
    // Reads one more piece of the body into ready_ (at the end: the unterminated last event, and
    // body_done_); false once nothing more can come. A transport failure is an error.
    boost::asio::awaitable<Result<bool>> read_more();

    enum class Phase { NotSent, Streaming, Ended };

    std::shared_ptr<HttpClient> client_;
    HttpRequest request_;
    Phase phase_ = Phase::NotSent;
    std::optional<HttpStream> stream_;
    SseParser parser_;
    std::vector<SseEvent> ready_;
    std::size_t ready_pos_ = 0;
    std::optional<Error> pending_error_;
    bool body_done_ = false;
};

}  // namespace velkor::util
