/*
 * Drives libcurl's multi interface from an Asio strand and gives coroutines a streaming HTTP
 * response. Opening a request validates it, builds a transfer and posts its start to the strand;
 * libcurl then asks for socket waits and timers through callbacks, and each wait that fires is fed
 * back to it. Its header and write callbacks fill the transfer, while readers on other threads
 * take the head and the chunks under the transfer's mutex. A running transfer and its client hold
 * each other, so the link has to be cut by completion, by an abort or by the shutdown of the
 * execution context. Libcurl handles belong to the strand; only the reader-facing fields are
 * guarded by the mutex.
 */
#include "util/http_client.hpp"

#include "util/async.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace velkor::util {

namespace {

constexpr std::string_view kLogTarget = "velkor_util::http_client";

// The function-local static makes the initialisation run once, even when several threads build
// their first client together. It has to come before the first curl_multi_init.
void ensure_curl_global() {
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// Token characters as HTTP defines them, used for header names and for request methods. The
// explicit ranges keep the answer independent of the locale.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // CR and LF are trimmed at the end only, so " text/html \r\n" gives "text/html".
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct ReasonPhrase {
    int status;
    std::string_view text;
};

// The array holds 62 real statuses and a closing row with status 0, which the lookup skips. The
// size is written out, so a new row needs the count raised as well.
constexpr std::array<ReasonPhrase, 63> kReasonPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {0, ""},
}};

// A job posted to the client's strand that releases what it holds even when its context is
// destroyed before running it (the context is being torn down then, so no thread runs the strand):
// `work` when it runs, `discard` when it is destroyed unrun.
template <typename Work, typename Discard>
class StrandJob {
public:
    StrandJob(Work work, Discard discard) : work_(std::move(work)), discard_(std::move(discard)) {}
    StrandJob(StrandJob&& other) noexcept : work_(std::move(other.work_)), discard_(std::move(other.discard_)) {
        // A moved-from optional still counts as engaged. Without these resets the destructor of
        // the emptied source would run `discard` although the job lives on in the new object.
        other.work_.reset();
        other.discard_.reset();
    }
    StrandJob(const StrandJob&) = delete;
    StrandJob& operator=(const StrandJob&) = delete;
    StrandJob& operator=(StrandJob&&) = delete;
    // `discard_` is still set only when the job neither ran nor was moved away, so the release
    // happens for a job dropped by its queue and not for one that ran.
    ~StrandJob() {
        if (discard_) (*discard_)();
    }
    void operator()() {
        // Disarms the discard before the work starts, so exactly one of the two takes effect, even
        // if the work throws.
        discard_.reset();
        if (!work_) return;
        // The work is moved into a local so that its captures, often the last references to a
        // transfer, go away when the call ends and not when the job object is destroyed.
        auto work = std::move(*work_);
        work_.reset();
        work();
    }

private:
    std::optional<Work> work_;
    std::optional<Discard> discard_;
};

}  // namespace

// Status 0 is refused explicitly, since it would otherwise match the closing row of the table and
// return an empty phrase.
std::optional<std::string_view> http_reason_phrase(int status) {
    for (const auto& entry : kReasonPhrases)
        if (entry.status == status && status != 0) return entry.text;
    return std::nullopt;
}

// Gives "404 Not Found" for a known status and "299 <unknown status code>" for one that is not in
// the table.
std::string http_status_text(int status) {
    auto phrase = http_reason_phrase(status);
    return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

namespace {
// Uses sodium_memzero because the compiler may drop a plain memset on a string that is about to be
// freed.
void wipe_text(std::string& text) noexcept {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}
}  // namespace

// The old value is wiped before the assignment, which may free its buffer or overwrite just part
// of it. The self-assignment test matters here: without it the wipe would destroy the value being
// copied.
HttpHeader& HttpHeader::operator=(const HttpHeader& other) {
    if (this != &other) {
        wipe_text(value);
        name = other.name;
        value = other.value;
    }
    return *this;
}

// Moving in a new value can release the old buffer, so the old text has to be wiped first, as in
// the copy assignment.
HttpHeader& HttpHeader::operator=(HttpHeader&& other) noexcept {
    if (this != &other) {
        wipe_text(value);
        name = std::move(other.name);
        value = std::move(other.value);
    }
    return *this;
}

HttpHeader::~HttpHeader() { wipe_text(value); }

// Keeps a header from breaking out of its own line: the name must be a non-empty token and the
// value may hold no line break or NUL. An empty value is valid. The error names the header but
// leaves out the value, which may be a credential.
Status validate_http_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
        return fail("invalid HTTP header name");
    // The length 3 is given explicitly because a view built from the bare literal would stop at
    // its NUL and leave that character unchecked.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail("invalid value for HTTP header " + std::string(name) + ": CR, LF and NUL are not allowed");
    return {};
}

bool is_absolute_http_url(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = url.substr(0, scheme_end);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Searches from the right, so everything up to the last '@' counts as user information.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host contains colons, so it has to be cut at ']' before the port search:
    // "[::1]:80" gives "[::1]". With `close == 1` the brackets are empty and the URL is refused.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return !host.empty();
}

// Returns a copy of the first match, ignoring case. For a header that occurs several times, such
// as Set-Cookie, the later values have to be read from `headers`.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The clients living on one execution context. A transfer and its client own each other while the
// transfer runs, and a suspended reader is owned by the transfer it waits on; when the context is
// destroyed with such work outstanding, shutdown() breaks these links, as Asio does for its own
// I/O objects, so that nothing is left behind.

namespace {

// One instance exists per execution context, created by use_service when the first client is built
// there. It holds weak references, so being registered does not prolong a client's life.
class ClientRegistry : public asio::execution_context::service {
public:
    using key_type = ClientRegistry;
    static inline asio::execution_context::id id;

    explicit ClientRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<HttpClient::Impl>& impl) {
        std::lock_guard lock(mutex_);
        // Clears out dead clients at each registration, so the list does not grow when clients are
        // created and dropped repeatedly.
        std::erase_if(clients_, [](const auto& weak) { return weak.expired(); });
        clients_.push_back(impl);
    }

    void shutdown() override;

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<HttpClient::Impl>> clients_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client state. Every libcurl call on the multi handle and its easy handles runs on `strand`;
// readers of a transfer (any thread) meet the curl callbacks under the transfer's mutex.

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    // Asio's view of a descriptor that libcurl owns. Pending waits share ownership of it, so it
    // outlives its removal from the map; `forgotten` tells their handlers that the descriptor
    // number may already belong to another connection.
    struct Socket {
        explicit Socket(const asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool reading = false;
        bool writing = false;
        bool forgotten = false;
    };

    // `ex` is moved into `executor` first, and the strand is built from the member. This relies on
    // `executor` being declared before `strand`, and `strand` before `timer`.
    Impl(asio::any_io_executor ex, HttpClientOptions opts)
        : executor(std::move(ex)), strand(asio::make_strand(executor)), options(std::move(opts)), timer(strand) {
        ensure_curl_global();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        // The callbacks get a raw pointer, which stays valid because this object owns the multi
        // handle and cleans it up in its destructor.
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        if (!options.extra_ca_file.empty()) load_extra_cas();
    }

    // The multi handle goes first: closing its pooled connections calls on_close_socket, which
    // still needs the socket map. Descriptors left after that are released, not closed, because
    // Asio must not close what it does not own.
    ~Impl() {
        // No transfer is attached any more (each holds the client alive while attached).
        curl_multi_cleanup(multi);
        for (auto& [fd, socket] : sockets) {
            socket->forgotten = true;
            socket->descriptor.release();
        }
        sockets.clear();
        for (X509* cert : extra_cas) X509_free(cert);
    }

    // A file that cannot be opened costs a warning and the client goes on with the default
    // authorities. Reading stops at the end of the file or at the first block that does not parse,
    // and the certificates read before it are kept.
    void load_extra_cas() {
        FILE* file = std::fopen(options.extra_ca_file.c_str(), "r");
        if (file == nullptr) {
            log_warn(kLogTarget, "Cannot read the extra certificate authority file");
            return;
        }
        while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) extra_cas.push_back(cert);
        std::fclose(file);
    }

    // Adds the extra authorities to the store libcurl has prepared for a connection, beside those
    // already there. The store takes its own reference to each certificate, so `extra_cas` keeps
    // its references until the destructor. A refused addition does not fail the connection.
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        for (X509* cert : self->extra_cas) X509_STORE_add_cert(store, cert);
        return CURLE_OK;
    }

    // Libcurl reports here which events it wants on a socket. The first report wraps the
    // descriptor, later ones just change `wanted`. CURL_POLL_INOUT is both bits together, so arm()
    // can test the directions separately.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Impl*>(userp);
        if (what == CURL_POLL_REMOVE) {
            self->forget_socket(fd);
            return 0;
        }
        auto& socket = self->sockets[fd];
        if (!socket) {
            socket = std::make_shared<Socket>(self->strand);
            boost::system::error_code ec;
            socket->descriptor.assign(fd, ec);
            // The map entry was created by the lookup above, so it is erased again; otherwise the
            // next report would find a socket without a descriptor.
            if (ec) {
                self->sockets.erase(fd);
                return -1;
            }
        }
        socket->wanted = what;
        self->arm(fd, socket);
        return 0;
    }

    // Asio has to let go of the descriptor before close(), because the system may hand the same
    // number to a new connection at once. If libcurl has already reported the removal,
    // forget_socket finds nothing and returns.
    static int on_close_socket(void* userp, curl_socket_t fd) {
        auto* self = static_cast<Impl*>(userp);
        self->forget_socket(fd);
        return ::close(fd);
    }

    // Libcurl keeps a single timer: each call replaces the previous deadline, and a negative value
    // just removes it. A timeout of 0 also goes through the timer, because
    // curl_multi_socket_action must not be called from inside a libcurl callback.
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        self->timer.cancel();
        if (timeout_ms < 0) return 0;
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        // The weak reference keeps a pending timer from holding an otherwise unused client alive.
        self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto impl = weak.lock()) impl->socket_action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void forget_socket(curl_socket_t fd) {
        auto it = sockets.find(fd);
        if (it == sockets.end()) return;
        auto socket = std::move(it->second);
        sockets.erase(it);
        // Set before the cancel, because a wait may already have completed successfully and have
        // its handler queued. That handler sees no error code and can recognise the removal only
        // by this flag.
        socket->forgotten = true;
        boost::system::error_code ignored;
        socket->descriptor.cancel(ignored);
        // Gives the descriptor back without closing it; closing is done in on_close_socket.
        socket->descriptor.release();
    }

    // Asio waits fire once, so each handler calls arm() again. The `reading` and `writing` flags
    // allow one outstanding wait per direction, however often libcurl repeats its wish. The
    // handlers hold the socket strongly but the client weakly, so an idle pooled connection does
    // not keep the client alive.
    void arm(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
        if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                [weak = weak_from_this(), socket, fd](boost::system::error_code ec) {
                    socket->reading = false;
                    if (ec || socket->forgotten) return;
                    auto impl = weak.lock();
                    if (!impl) return;
                    // `wanted` is read again because it may have changed during the wait. If
                    // libcurl went from both directions to writing only, this handler does nothing
                    // and the arm() below starts no new read wait.
                    if (socket->wanted & CURL_POLL_IN) impl->socket_action(fd, CURL_CSELECT_IN);
                    // The action above can close the socket, so the flag needs a second look
                    // before waiting again.
                    if (!socket->forgotten) impl->arm(fd, socket);
                });
        }
        if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [weak = weak_from_this(), socket, fd](boost::system::error_code ec) {
                    socket->writing = false;
                    if (ec || socket->forgotten) return;
                    auto impl = weak.lock();
                    if (!impl) return;
                    if (socket->wanted & CURL_POLL_OUT) impl->socket_action(fd, CURL_CSELECT_OUT);
                    if (!socket->forgotten) impl->arm(fd, socket);
                });
        }
    }

    void socket_action(curl_socket_t fd, int events) {
        // Keeps this object alive even when the last transfer detaches inside.
        auto self = shared_from_this();
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        // Libcurl does not announce completion through a callback; finished transfers wait in its
        // message queue, which is drained after each action.
        collect_finished();
    }

    void collect_finished();
    void start(const std::shared_ptr<HttpStream::Transfer>& transfer);
    void detach(HttpStream::Transfer& transfer);
    // The context is going away: lets go of every transfer and of the readers waiting on them.
    void shutdown();

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    HttpClientOptions options;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<HttpStream::Transfer>> active;
    std::vector<X509*> extra_cas;
};

// One request and its response. The curl callbacks fill it on the strand; the reader takes from
// it on any thread.
struct HttpStream::Transfer : detail::AsyncStateBase, std::enable_shared_from_this<HttpStream::Transfer> {
    using HeadOp = detail::PendingOp<Result<HttpResponseHead>>;
    using ChunkOp = detail::PendingOp<Result<std::optional<std::string>>>;

    Transfer(std::shared_ptr<HttpClient::Impl> client, HttpRequest req)
        : impl(std::move(client)), request(std::move(req)) {
        error_buffer.fill('\0');
    }

    // The easy handle is cleaned up before the header list, because libcurl keeps a pointer to
    // that list and does not copy it.
    ~Transfer() override {
        if (easy != nullptr) {
            if (attached) curl_multi_remove_handle(impl->multi, easy);
            curl_easy_cleanup(easy);
        }
        if (header_list != nullptr) {
            // The lines copy the header values, credentials among them.
            for (curl_slist* item = header_list; item != nullptr; item = item->next) {
                if (item->data != nullptr) sodium_memzero(item->data, std::strlen(item->data));
            }
            curl_slist_free_all(header_list);
        }
    }

    // --- strand only
    std::shared_ptr<HttpClient::Impl> impl;
    // Has to stay unchanged while the transfer runs, because libcurl reads the body straight from
    // this string.
    HttpRequest request;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    // True from the successful add to the multi handle until the detach, the same span in which
    // the client's `active` map owns this transfer.
    bool attached = false;
    bool head_done = false;  // the head of the final response has been seen (strand view)
    HttpResponseHead head;   // being collected

    // --- under mutex
    std::shared_ptr<HeadOp> head_waiter;
    // Stored only when take_locked() had nothing to give, so a waiting reader implies an empty
    // buffer. There is one slot, hence one pending read at a time.
    std::shared_ptr<ChunkOp> chunk_waiter;
    std::optional<Result<HttpResponseHead>> head_result;
    std::string buffer;
    // Set when on_write refused a chunk, cleared by the reader that empties the buffer and
    // schedules the resumption.
    bool paused = false;
    bool finished = false;
    std::optional<Error> failure;
    // Tells a start that is still queued on the strand not to begin.
    bool aborted = false;

    // Prefers the detailed message in the error buffer, which libcurl may leave empty, and falls
    // back to the generic text for the code.
    std::string curl_error_text(CURLcode code) const {
        if (error_buffer[0] != '\0') {
            std::string text(error_buffer.data());
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            return text;
        }
        return curl_easy_strerror(code);
    }

    // With the mutex held.
    void deliver_head_locked(Result<HttpResponseHead> result) {
        // The first result stands. An error after the head has been delivered does not replace it
        // and reaches the reader through next_chunk.
        if (head_result) return;
        head_result = result;
        if (head_waiter) {
            head_waiter->complete({}, std::move(result));
            head_waiter.reset();
        }
    }

    // Publishes the head once, whichever comes first: the blank line after the headers, the first
    // body bytes or a successful end. `head_done` is touched on the strand only, so it is tested
    // without the lock.
    void head_complete() {
        if (head_done) return;
        head_done = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<int>(code);
        std::lock_guard lock(mutex);
        deliver_head_locked(head);
    }

    // Libcurl calls this once per header line, line ending included. "Content-Type: text/html\r\n"
    // is stored as "content-type" with the value "text/html". Returning anything but the full
    // length would make libcurl abort the transfer, so lines that are ignored also return it.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        const std::size_t length = size * count;
        if (self->head_done) return length;  // trailers
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A status line starts a new response, so headers gathered from an earlier one are
        // dropped.
        if (line.starts_with("HTTP/")) {
            self->head.headers.clear();
            return length;
        }
        if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200 || code == 0)
                self->head_complete();
            else
                self->head.headers.clear();  // an interim 1xx response
            return length;
        }
        // A line starting with a blank continues the previous header's value: "a" followed by "
        // b" becomes "a b".
        if ((line.front() == ' ' || line.front() == '\t') && !self->head.headers.empty()) {
            auto& value = self->head.headers.back().value;
            value += ' ';
            value += trim_ows(line);
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        std::string name(line.substr(0, colon));
        name = ascii_lower(name);
        self->head.headers.push_back({std::move(name), std::string(trim_ows(line.substr(colon + 1)))});
        return length;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        const std::size_t length = size * count;
        // Called before the lock below, because it takes the same mutex itself.
        self->head_complete();
        std::lock_guard lock(self->mutex);
        // The buffer is empty when someone waits, so handing the bytes over directly cannot
        // overtake earlier ones.
        if (self->chunk_waiter) {
            self->chunk_waiter->complete({}, std::optional<std::string>(std::string(data, length)));
            self->chunk_waiter.reset();
            return length;
        }
        // Holds the sender back when the reader is slow. With a limit of 100 and 60 bytes
        // buffered, a chunk of 50 pauses the transfer. An empty buffer accepts a chunk of any
        // size: pausing then would stall for good, since only a reader taking buffered data
        // resumes the transfer.
        if (!self->buffer.empty() && self->buffer.size() + length > self->impl->options.max_buffered_body) {
            self->paused = true;
            // Libcurl keeps a refused chunk and delivers it again after the resumption, so it must
            // not be appended here.
            return CURL_WRITEFUNC_PAUSE;
        }
        self->buffer.append(data, length);
        return length;
    }

    // Strand: the transfer ended (code) or could not start.
    void finish(CURLcode code, std::optional<std::string> text = std::nullopt) {
        std::optional<Error> error;
        if (code != CURLE_OK) error = Error(text ? *text : curl_error_text(code)).with_code(static_cast<int>(code));
        // A response that succeeded without body bytes still has to deliver its head. This comes
        // before the lock, which head_complete takes itself.
        if (!error) head_complete();
        std::lock_guard lock(mutex);
        finished = true;
        failure = error;
        // If no head was delivered, the error goes to whoever is opening the request; otherwise
        // `failure` keeps it for the body reader.
        if (!head_result && error) deliver_head_locked(std::unexpected(*error));
        if (chunk_waiter) {
            if (error)
                chunk_waiter->complete({}, std::unexpected(*error));
            else
                chunk_waiter->complete({}, std::optional<std::string>());
            chunk_waiter.reset();
        }
    }

    // Destroys the readers waiting on this transfer without resuming them (their context is being
    // destroyed); they own this transfer, so keeping them would keep both alive for good.
    void release_waiters() {
        // Declared outside the locked block so that the readers are destroyed after the mutex is
        // released. Destroying one can run abort(), which locks the same mutex.
        std::shared_ptr<HeadOp> head_op;
        std::shared_ptr<ChunkOp> chunk_op;
        {
            std::lock_guard lock(mutex);
            head_op = std::move(head_waiter);
            chunk_op = std::move(chunk_waiter);
        }
    }

    // Reader side, with the mutex held: a chunk, the end, an error, or nothing yet.
    std::optional<Result<std::optional<std::string>>> take_locked() {
        // Buffered data comes before the end or the failure, so a reader gets everything that
        // arrived before a connection broke.
        if (!buffer.empty()) {
            std::string chunk;
            chunk.swap(buffer);
            if (paused) {
                paused = false;
                // Posted because the libcurl call belongs on the strand, and because resuming can
                // call on_write at once, which would lock the mutex held here. The transfer may be
                // detached by the time this runs, hence the test.
                asio::post(impl->strand, [self = shared_from_this()] {
                    if (self->attached) curl_easy_pause(self->easy, CURLPAUSE_CONT);
                });
            }
            return Result<std::optional<std::string>>(std::move(chunk));
        }
        if (finished) {
            if (failure) return Result<std::optional<std::string>>(std::unexpected(*failure));
            // An empty inner optional means the end of the body, while the nullopt below means
            // that nothing is there yet and the reader has to wait.
            return Result<std::optional<std::string>>(std::optional<std::string>());
        }
        return std::nullopt;
    }
};

// Runs on the strand and turns the request into a libcurl transfer. Failures are reported through
// finish(), so the coroutine waiting for the head wakes up with the error.
void HttpClient::Impl::start(const std::shared_ptr<HttpStream::Transfer>& t) {
    {
        std::lock_guard lock(t->mutex);
        if (t->aborted) return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        t->finish(CURLE_OUT_OF_MEMORY, "cannot create a transfer");
        return;
    }
    // Stored at once, so the transfer's destructor frees the handle on the early returns too.
    t->easy = easy;
    const HttpRequest& r = t->request;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    // Limits the transfer to HTTP. Following redirects is left at libcurl's default, off, so a 3xx
    // response reaches the caller as it is.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer.data());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // The headers of a proxy's CONNECT reply would otherwise reach on_header and could be taken
    // for the response's own.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);  // fewer, larger reads on fast streams
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpStream::Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpStream::Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    // The client is passed, not the transfer, because a pooled connection may be closed long after
    // the transfer that opened it is gone.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (!extra_cas.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_ctx);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    }
    if (r.connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout->count()));
    // This limit covers the whole transfer, body included, so a long-lived stream needs it unset
    // or large enough.
    if (r.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));

    // POST has a body even when it is empty, and a body given with GET or HEAD is not sent. A
    // DELETE without a body falls through to the custom method below; a PUT with "{}" takes the
    // body branch.
    const bool has_body = r.method == "POST" || (!r.body.empty() && r.method != "GET" && r.method != "HEAD");
    if (r.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
        // The explicit size lets the body contain NUL bytes. Libcurl does not copy the data, so it
        // is read from the transfer's own request.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        // Setting the post fields has made this a POST; the custom request changes just the method
        // word.
        if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    bool content_type_given = false;
    for (const auto& h : r.headers) {
        if (iequals(h.name, "content-type")) content_type_given = true;
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        // The list keeps its own copy of the line, so the local one, which may contain a
        // credential, is wiped right away.
        t->header_list = curl_slist_append(t->header_list, line.c_str());
        wipe_text(line);
    }
    // A name with a bare colon removes a header libcurl would add. Without this, larger bodies
    // could wait for a "100 Continue" before being sent.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    // Stops libcurl from labelling the body application/x-www-form-urlencoded when the caller gave
    // no type.
    if (has_body && !content_type_given) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
        t->finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
        return;
    }
    t->attached = true;
    // From here the client owns the transfer. Nothing is driven by hand: adding the handle makes
    // libcurl set its timer through on_timer, and that first timeout starts the work.
    active.emplace(easy, t);
}

// Ends libcurl's callbacks for this transfer and cuts the ownership cycle. A second call, or one
// for a transfer that never started, does nothing, so completion, abort and shutdown may overlap.
void HttpClient::Impl::detach(HttpStream::Transfer& t) {
    if (!t.attached) return;
    t.attached = false;
    curl_multi_remove_handle(multi, t.easy);
    active.erase(t.easy);  // may drop the last reference to t: callers hold their own
}

void HttpClient::Impl::shutdown() {
    // The local map keeps the transfers alive until each handle is removed. The waiters are
    // released in a second pass, because destroying a reader can abort its stream, which then
    // finds the transfer already detached.
    auto transfers = std::move(active);
    active.clear();
    for (auto& [easy, transfer] : transfers) {
        if (transfer->attached) {
            transfer->attached = false;
            curl_multi_remove_handle(multi, easy);
        }
    }
    for (auto& [easy, transfer] : transfers) transfer->release_waiters();
}

void ClientRegistry::shutdown() {
    std::vector<std::weak_ptr<HttpClient::Impl>> clients;
    {
        std::lock_guard lock(mutex_);
        // The list is taken out under the lock and worked through without it, as shutting a client
        // down destroys coroutines and runs their destructors.
        clients.swap(clients_);
    }
    for (auto& weak : clients)
        if (auto impl = weak.lock()) impl->shutdown();
}

void HttpClient::Impl::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active.find(message->easy_handle);
        if (it == active.end()) continue;
        // A reference of its own keeps the transfer alive through detach(), which erases the one
        // in `active`.
        auto transfer = it->second;
        // Read before the detach, because removing the handle invalidates the message.
        const CURLcode code = message->data.result;
        detach(*transfer);
        // Comes after the detach, so a transfer marked finished is no longer attached; abort()
        // relies on this order.
        transfer->finish(code);
    }
}

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
    // Registers the client with the context behind its executor, so the context's destruction can
    // reach transfers that are still running.
    asio::use_service<ClientRegistry>(asio::query(impl_->executor, asio::execution::context)).add(impl_);
}

// Running transfers hold the shared state themselves, so open streams go on working after the
// client object is gone.
HttpClient::~HttpClient() = default;

const asio::any_io_executor& HttpClient::executor() const { return impl_->executor; }

namespace {

// Note for the coroutines below: g++ 12 destroys some brace-initialised temporaries twice inside
// coroutine bodies, so results are built by the plain helper functions here.

Result<HttpStream> make_stream(std::shared_ptr<HttpStream::Transfer> transfer, HttpResponseHead head) {
    return Result<HttpStream>(std::in_place, std::move(transfer), std::move(head));
}

Result<HttpResponse> make_response(const HttpResponseHead& head, std::string body) {
    HttpResponse response;
    response.head = head;
    response.body = std::move(body);
    return response;
}

// Aborts a transfer unless released (the opening coroutine was abandoned or failed).
class TransferGuard {
public:
    explicit TransferGuard(std::shared_ptr<HttpStream::Transfer> transfer) : transfer_(std::move(transfer)) {}
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;
    ~TransferGuard() {
        // Builds a temporary stream around the transfer; its destructor performs the abort, so
        // there is a single abort path.
        if (transfer_) HttpStream(std::move(transfer_), HttpResponseHead());
    }
    void release() { transfer_.reset(); }

private:
    std::shared_ptr<HttpStream::Transfer> transfer_;
};

// Completes when the response head has arrived, not the body. Method and headers are checked
// before any transfer exists, so bad input fails without touching the strand.
asio::awaitable<Result<HttpStream>> open_request(std::shared_ptr<HttpClient::Impl> impl, HttpRequest request) {
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_tchar))
        co_return fail("invalid HTTP method");
    for (const auto& h : request.headers)
        if (auto valid = validate_http_header(h.name, h.value); !valid) co_return fail(valid.error());

    auto transfer = std::make_shared<HttpStream::Transfer>(std::move(impl), std::move(request));
    TransferGuard guard(transfer);
    auto start = [transfer](const std::shared_ptr<HttpStream::Transfer::HeadOp>& op) {
        if (transfer->head_result) {
            op->complete(boost::system::error_code(), *transfer->head_result);
            return;
        }
        transfer->head_waiter = op;
        // A start that never runs lets go of the reader waiting for the head.
        asio::post(transfer->impl->strand, StrandJob([transfer] { transfer->impl->start(transfer); },
                                                     [transfer] { transfer->release_waiters(); }));
    };
    auto head = co_await detail::suspend<Result<HttpResponseHead>>(transfer, std::move(start));
    if (!head) co_return fail(head.error());
    // Past this point the returned stream is the one responsible for aborting.
    guard.release();
    co_return make_stream(std::move(transfer), std::move(*head));
}

// Reads the whole body into memory. A status such as 404 or 500 is still a successful result here;
// only a failed transfer gives an error, and a partly read body is then dropped.
asio::awaitable<Result<HttpResponse>> send_request(std::shared_ptr<HttpClient::Impl> impl, HttpRequest request) {
    auto stream = co_await open_request(std::move(impl), std::move(request));
    if (!stream) co_return fail(stream.error());
    auto body = co_await stream->read_all();
    if (!body) co_return fail(body.error());
    co_return make_response(stream->head(), std::move(*body));
}

}  // namespace

// Passes a shared reference to the client state into the coroutine, so the awaitable stays valid
// even if the client object is destroyed before it is awaited.
asio::awaitable<Result<HttpStream>> HttpClient::open(HttpRequest request) {
    return open_request(impl_, std::move(request));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    return send_request(impl_, std::move(request));
}

// ---------------------------------------------------------------------------------------------

HttpStream::HttpStream(std::shared_ptr<Transfer> transfer, HttpResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

HttpStream::HttpStream(HttpStream&& other) noexcept
    : transfer_(std::move(other.transfer_)), head_(std::move(other.head_)) {}

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
    if (this != &other) {
        // The transfer held so far is aborted first; otherwise it would keep running with no
        // stream to read it.
        abort();
        transfer_ = std::move(other.transfer_);
        head_ = std::move(other.head_);
    }
    return *this;
}

HttpStream::~HttpStream() { abort(); }

// Does nothing on an empty or moved-from stream, so calling it twice is harmless.
void HttpStream::abort() {
    auto transfer = std::move(transfer_);
    transfer_.reset();
    if (!transfer) return;
    {
        std::lock_guard lock(transfer->mutex);
        // A finished transfer has already been detached, or was never attached, so no cycle is
        // left to cut.
        if (transfer->finished) return;
        // Covers a start that has not run yet: it sees the flag and returns, and the detach posted
        // below then finds nothing attached.
        transfer->aborted = true;
    }
    // The transfer and its client own each other until the detach: it must happen even when the
    // context is destroyed before the job runs.
    auto strand = transfer->impl->strand;
    auto detach = [transfer] { transfer->impl->detach(*transfer); };
    // The order of the two lambdas matters: `detach` copies the pointer before this one moves it
    // away. When the job is dropped unrun, no completion can come any more, so the waiters are
    // released as well.
    auto discard = [transfer = std::move(transfer)] {
        transfer->impl->detach(*transfer);
        transfer->release_waiters();
    };
    asio::post(strand, StrandJob(std::move(detach), std::move(discard)));
}

// Returns everything buffered so far as one chunk, so chunk borders do not follow those of the
// network. Once the end or a failure has been reached, further calls return it again.
asio::awaitable<Result<std::optional<std::string>>> HttpStream::next_chunk() {
    if (!transfer_) co_return fail("the response body has been consumed");
    auto transfer = transfer_;
    {
        // The lock is confined to this block, because a mutex must not stay held while the
        // coroutine is suspended.
        std::lock_guard lock(transfer->mutex);
        if (auto result = transfer->take_locked()) co_return std::move(*result);
    }
    auto start = [transfer](const std::shared_ptr<Transfer::ChunkOp>& op) {
        // Looks again before waiting, since data or the end may have arrived after the lock above
        // was released. Without this, the reader could wait for an event that has already passed.
        if (auto result = transfer->take_locked())
            op->complete({}, std::move(*result));
        else
            transfer->chunk_waiter = op;
    };
    co_return co_await detail::suspend<Result<std::optional<std::string>>>(transfer, std::move(start));
}

// Collects what is left of the body, so chunks already taken with next_chunk are not included. On
// an error the bytes gathered so far are discarded.
asio::awaitable<Result<std::string>> HttpStream::read_all() {
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return fail(chunk.error());
        if (!*chunk) co_return body;
        body += **chunk;
    }
}

}  // namespace velkor::util
