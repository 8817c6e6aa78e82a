/*
 * Turns a text/event-stream response into events, wherever the chunks of the body happen to split.
 * The first call of next or next_batch goes through open_stream, which sends the request and
 * checks the head; later calls drain ready_ and call read_more once it is used up. read_more
 * passes one chunk to SseParser::feed, which cuts it into lines, and process_line builds an event
 * from them until a blank line completes it. The partial line, the last id and the gathered fields
 * stay in the parser between chunks, so one parser serves one stream.
 */
#include "util/sse.hpp"

#include "util/text.hpp"

#include <cstring>

namespace velkor::util {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ORs the bytes together, 32 a round, and looks at the top bits once at the end. The single bytes
// of the tail land in the lowest byte of any, which the mask covers too. Empty text counts as
// ASCII.
bool is_ascii(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::uint64_t any = 0;
    while (n >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, 32);
        any |= w[0] | w[1] | w[2] | w[3];
        p += 32;
        n -= 32;
    }
    while (n > 0) {
        any |= *p++;
        --n;
    }
    return (any & 0x8080808080808080ULL) == 0;
}

Error sse_error(std::string message, SseErrorCode code) {
    return Error(std::move(message)).with_code(static_cast<int>(code));
}

Error too_long() { return sse_error("Event stream line too long", SseErrorCode::TooLong); }

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Built outside the coroutine below (g++ 12 mishandles brace-initialised temporaries there).
Result<SseItem> opened_item(const HttpResponseHead& head) {
    SseOpen open;
    open.head = head;
    return SseItem(std::move(open));
}

bool is_event_stream(std::string_view content_type) {
    std::string_view media = content_type.substr(0, content_type.find(';'));
    return ascii_lower(trim_spaces(media)) == "text/event-stream";
}

}  // namespace

// A backslash in the value passes through as it is. Bytes below 0x10 get one hex digit, so 0x07
// becomes \x7 and 0xE9 becomes \xe9.
std::string quote_header_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == '"') {
            out += "\\\"";
        } else if (b == '\t' || (b >= 0x20 && b < 0x7F)) {
            out += ch;
        } else {
            out += "\\x";
            if (b >= 0x10) out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    out += '"';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parser

Status SseParser::feed(std::string_view bytes, std::vector<SseEvent>& events) {
    // The CR at the end of the last chunk has already ended its line. Without this step the LF of
    // a split CRLF would count as a blank line and dispatch the event too early. An empty chunk
    // leaves the flag set.
    if (skip_lf_ && !bytes.empty()) {
        if (bytes.front() == '\n') bytes.remove_prefix(1);
        skip_lf_ = false;
    }
    // Lines of an all-ASCII chunk need no UTF-8 check (the usual case).
    const bool check_utf8 = !is_ascii(bytes);
    // Where the next CR is, found once per chunk rather than once per line (CR is rare).
    const char* next_cr = static_cast<const char*>(std::memchr(bytes.data(), '\r', bytes.size()));
    while (!bytes.empty()) {
        const char* base = bytes.data();
        const auto* lf = static_cast<const char*>(std::memchr(base, '\n', bytes.size()));
        // A CR behind base belongs to a line already consumed, so the next one is looked up. A
        // null pointer means the rest of the chunk has none, and no further search is made.
        if (next_cr != nullptr && next_cr < base)
            next_cr = static_cast<const char*>(std::memchr(base, '\r', bytes.size()));
        // The CR counts only when it comes before the LF. For "a\r\nb" the CR is at 1 and the LF
        // at 2, so line_end is 1 and consumed is 3.
        const char* cr = (next_cr != nullptr && (lf == nullptr || next_cr < lf)) ? next_cr : nullptr;
        std::size_t line_end;
        std::size_t consumed;
        if (cr != nullptr) {
            line_end = static_cast<std::size_t>(cr - base);
            if (line_end + 1 < bytes.size()) {
                consumed = line_end + (base[line_end + 1] == '\n' ? 2 : 1);
            } else {
                consumed = line_end + 1;
                skip_lf_ = true;  // a LF at the start of the next chunk belongs to this CR
            }
        } else if (lf != nullptr) {
            line_end = static_cast<std::size_t>(lf - base);
            consumed = line_end + 1;
        } else {
            if (pending_.size() + bytes.size() > kMaxLineBytes) return std::unexpected(too_long());
            pending_.append(base, bytes.size());
            return {};
        }
        std::string_view line(base, line_end);
        if (pending_.size() + line.size() > kMaxLineBytes) return std::unexpected(too_long());
        bool fits = true;
        if (!pending_.empty()) {
            pending_.append(line);
            std::string whole = std::move(pending_);
            pending_.clear();
            // A line begun in an earlier chunk is checked as a whole whatever check_utf8 says,
            // since a multi-byte character may be split between the chunks.
            if (!valid_utf8(whole))
                return std::unexpected(sse_error("Invalid UTF-8 in event stream", SseErrorCode::InvalidUtf8));
            fits = process_line(whole, events);
        } else {
            if (check_utf8 && !valid_utf8(line))
                return std::unexpected(sse_error("Invalid UTF-8 in event stream", SseErrorCode::InvalidUtf8));
            fits = process_line(line, events);
        }
        if (!fits) return std::unexpected(too_long());
        bytes.remove_prefix(consumed);
    }
    return {};
}

bool SseParser::process_line(std::string_view line, std::vector<SseEvent>& events) {
    if (!started_) {
        started_ = true;
        if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    }
    if (line.empty()) {
        // A blank line without data produces no event but still drops the event name and retry
        // gathered so far. last_id_ is copied and not reset, so later events without an id field
        // carry it on.
        if (has_data_) {
            SseEvent event;
            if (!event_.empty()) event.event = std::move(event_);
            event.data = std::move(data_);
            event.id = last_id_;
            event.retry = retry_;
            events.push_back(std::move(event));
        }
        event_.clear();
        data_.clear();
        has_data_ = false;
        retry_.reset();
        return true;
    }
    if (line.front() == ':') return true;  // comment
    std::string_view field = line;
    std::string_view value;
    // A line without a colon is a field name with an empty value. Just one space after the colon
    // is dropped, so a value written with two spaces in front keeps one.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        // Lines are joined by LF; the usual single line costs one allocation of its exact size.
        if (has_data_ && data_.size() + 1 + value.size() > kMaxLineBytes) return false;
        // has_data_ decides here and not data_.empty(), because an empty first line counts:
        // "data:" followed by "data:a" gives an LF and then the a.
        if (has_data_) {
            data_.push_back('\n');
            data_.append(value);
        } else {
            data_.assign(value);
        }
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (field == "retry") {
        // Nineteen digits give at most 9999999999999999999, below the 64-bit limit of
        // 18446744073709551615, so stoull cannot throw for range. A rejected value leaves retry_
        // as it was.
        if (!value.empty() && value.size() <= 19 &&
            value.find_first_not_of("0123456789") == std::string_view::npos)
            retry_ = std::stoull(std::string(value));
    }
    return true;
}

std::optional<SseEvent> SseParser::finish() {
    std::vector<SseEvent> events;
    if (!pending_.empty()) {
        std::string last = std::move(pending_);
        pending_.clear();
        // An unfinished last line joins the event first. One that is not valid UTF-8 is dropped,
        // while data gathered from earlier lines is still delivered.
        if (valid_utf8(last)) (void)process_line(last, events);
    }
    skip_lf_ = false;
    // The stream ended inside an event that has data: deliver it rather than lose it.
    (void)process_line("", events);
    if (events.empty()) return std::nullopt;
    return std::move(events.back());
}

// ---------------------------------------------------------------------------------------------
// Reader

SseReader::SseReader(std::shared_ptr<HttpClient> client, HttpRequest request)
    : client_(std::move(client)), request_(std::move(request)) {}
SseReader::SseReader(SseReader&&) noexcept = default;
SseReader& SseReader::operator=(SseReader&&) noexcept = default;
SseReader::~SseReader() = default;

Result<SseReader> SseReader::create(std::shared_ptr<HttpClient> client, HttpRequest request) {
    if (!client || !is_absolute_http_url(request.url)) return fail("expected a cloneable request");
    std::erase_if(request.headers, [](const HttpHeader& h) { return ascii_lower(h.name) == "accept"; });
    request.headers.push_back({"Accept", "text/event-stream"});
    return SseReader(std::move(client), std::move(request));
}

boost::asio::awaitable<Result<SseItem>> SseReader::open_stream() {
    // Set before the first suspension so that each error return below leaves the reader ended;
    // only an accepted response changes it to Streaming.
    phase_ = Phase::Ended;
    auto opened = co_await client_->open(request_);
    if (!opened) co_return std::unexpected(sse_error(opened.error().message(), SseErrorCode::Transport));
    const HttpResponseHead& head = opened->head();
    if (head.status != 200)
        co_return std::unexpected(
            sse_error("Invalid status code: " + http_status_text(head.status), SseErrorCode::InvalidStatus));
    auto content_type = head.header("content-type");
    if (!content_type || !is_event_stream(*content_type))
        co_return std::unexpected(sse_error("Invalid header value: " + quote_header_value(content_type.value_or("")),
                                            SseErrorCode::InvalidContentType));
    // head refers into *opened, so it has to be copied into the notice before the stream is moved
    // out on the next line.
    auto open = opened_item(head);
    stream_.emplace(std::move(*opened));
    phase_ = Phase::Streaming;
    co_return open;
}

// Callers use up ready_ first, since reading the body clears it. A true result does not promise an
// event: a chunk may end inside one, so callers loop.
boost::asio::awaitable<Result<bool>> SseReader::read_more() {
    if (pending_error_) {
        // Events parsed before the fault have been delivered; now the fault.
        phase_ = Phase::Ended;
        co_return std::unexpected(*pending_error_);
    }
    if (body_done_) {
        phase_ = Phase::Ended;
        co_return false;
    }
    ready_.clear();
    ready_pos_ = 0;
    auto chunk = co_await stream_->next_chunk();
    if (!chunk) {
        phase_ = Phase::Ended;
        stream_.reset();
        co_return std::unexpected(sse_error(chunk.error().message(), SseErrorCode::Transport));
    }
    if (!*chunk) {
        body_done_ = true;
        stream_.reset();
        if (auto last = parser_.finish()) ready_.push_back(std::move(*last));
        co_return true;
    }
    // feed may have appended events before it failed. The error is put aside until the caller has
    // taken them, while the stream is dropped at once.
    if (auto fed = parser_.feed(**chunk, ready_); !fed) {
        stream_.reset();
        pending_error_ = fed.error();
    }
    co_return true;
}

boost::asio::awaitable<Result<std::optional<SseItem>>> SseReader::next() {
    if (phase_ == Phase::Ended) co_return std::optional<SseItem>();
    if (phase_ == Phase::NotSent) {
        auto open = co_await open_stream();
        if (!open) co_return std::unexpected(std::move(open.error()));
        co_return std::optional<SseItem>(std::move(*open));
    }
    for (;;) {
        if (ready_pos_ < ready_.size()) co_return std::optional<SseItem>(std::move(ready_[ready_pos_++]));
        auto more = co_await read_more();
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) co_return std::optional<SseItem>();
    }
}

boost::asio::awaitable<Result<std::vector<SseItem>>> SseReader::next_batch() {
    std::vector<SseItem> batch;
    if (phase_ == Phase::Ended) co_return batch;
    if (phase_ == Phase::NotSent) {
        auto open = co_await open_stream();
        if (!open) co_return std::unexpected(std::move(open.error()));
        batch.push_back(std::move(*open));
        co_return batch;
    }
    // batch is filled from ready_ in one go and returned, so it is still empty when read_more
    // fails or reports the end, and no event is lost with an error.
    for (;;) {
        if (ready_pos_ < ready_.size()) {
            batch.reserve(ready_.size() - ready_pos_);
            for (; ready_pos_ < ready_.size(); ++ready_pos_) batch.emplace_back(std::move(ready_[ready_pos_]));
            co_return batch;
        }
        auto more = co_await read_more();
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) co_return batch;
    }
}

}  // namespace velkor::util
