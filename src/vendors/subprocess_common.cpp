/*
 * Builds the message texts about a child process and waits for its exit under a time limit.
 * keep_errors pumps the standard error pipe chunk by chunk into a KeptText, which fills a fixed
 * head once and then a sliding tail; text() joins the two, and end() cuts its result out of
 * text(). KeptText has no lock, so append and the reading methods must not run at the same time on
 * different threads.
 */
#include "vendors/subprocess_common.hpp"

#include "util/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstring>
#include <system_error>

namespace velkor::vendors {

namespace asio = boost::asio;

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

std::string exit_text(const util::ExitStatus& status) {
    if (auto code = status.code()) return "exit status " + std::to_string(*code);
    if (auto sig = status.signal()) {
        // Null for a number without a name. The abbreviation lacks its prefix, so 9 gives "KILL"
        // and the message "signal 9 (SIGKILL)".
        const char* name = ::sigabbrev_np(*sig);
        return name != nullptr ? fmt::format("signal {} (SIG{})", *sig, name) : fmt::format("signal {}", *sig);
    }
    return "unknown status";
}

std::string size_text(std::size_t bytes) {
    // Exact multiples alone take a larger unit, so nothing is rounded: 8388608 gives "8 MiB", 1536
    // stays "1536 bytes".
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= (std::size_t{1} << 10) && bytes % (std::size_t{1} << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::string not_utf8_text(std::string_view who, std::size_t line) {
    return fmt::format("{} wrote bytes that are not UTF-8 (first on line {} of its output); they were replaced with U+FFFD",
                       who, line);
}

void KeptText::append(std::string_view bytes) {
    total_ += bytes.size();
    // head_ never grows past kKeptErrorHead, so the subtraction cannot wrap; once it is full,
    // to_head is 0 and everything goes to the tail.
    const std::size_t to_head = std::min(bytes.size(), kKeptErrorHead - head_.size());
    head_.append(bytes.substr(0, to_head));
    bytes.remove_prefix(to_head);
    if (bytes.empty()) return;
    tail_.append(bytes);
    // Trimmed in steps of its own size, so each byte is moved about once.
    if (tail_.size() > 2 * kKeptErrorTail) tail_.erase(0, tail_.size() - kKeptErrorTail);
}

std::string KeptText::text() const {
    // Between trims tail_ may hold up to twice its limit, so it is cut again here. Of 20000 bytes,
    // 8192 are head and 8192 tail, and 3616 are reported as left out.
    std::string tail = tail_.size() > kKeptErrorTail ? tail_.substr(tail_.size() - kKeptErrorTail) : tail_;
    const std::size_t left_out = total_ - head_.size() - tail.size();
    std::string raw = head_;
    if (left_out > 0) raw += fmt::format("\n[... {} bytes of standard error left out ...]\n", left_out);
    raw += tail;
    // Converted after joining: when nothing was left out, a character split between head and tail
    // comes back whole.
    const std::string lossy = util::valid_utf8(raw) ? raw : util::utf8_lossy(raw);
    std::string out;
    out.reserve(lossy.size() + 1);
    for (std::size_t i = 0; i < lossy.size(); ++i) {
        if (lossy[i] == '\r' && i + 1 < lossy.size() && lossy[i + 1] == '\n') continue;
        out += lossy[i];
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

std::string KeptText::end(std::size_t max_bytes) const {
    std::string all = text();
    if (all.size() <= max_bytes) return all;
    std::size_t from = all.size() - max_bytes;
    // Drops the partial first line. A line feed at the very end does not count, since cutting
    // after it would return nothing.
    if (const std::size_t line = all.find('\n', from); line != std::string::npos && line + 1 < all.size()) {
        from = line + 1;
    } else {
        // One long last line: cut where a character starts.
        while (from < all.size() && (static_cast<unsigned char>(all[from]) & 0xC0) == 0x80) ++from;
    }
    return all.substr(from);
}

// Both references are used after each suspension, so pipe and kept must outlive this coroutine.
asio::awaitable<void> keep_errors(util::PipeReader& pipe, KeptText& kept) {
    char chunk[8192];
    for (;;) {
        const std::size_t got = co_await pipe.read_some(chunk, sizeof chunk);
        if (got == 0) co_return;
        kept.append(std::string_view(chunk, got));
    }
}

asio::awaitable<std::optional<util::ExitStatus>> wait_at_most(util::ChildProcess& child,
                                                              std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
    // Nothing is returned when the timer came first, and also when the wait finished without a
    // status.
    if (first.index() != 0 || !std::get<0>(first)) co_return std::nullopt;
    co_return *std::get<0>(first);
}

}  // namespace velkor::vendors
