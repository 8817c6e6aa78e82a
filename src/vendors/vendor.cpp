/*
 * Supplies the shared machinery of vendors: stream tasks that start late and can be aborted,
 * metadata looked up once at construction, and handling of tokens. A loaded token is either turned
 * into a header value or only tested for presence, and its text is overwritten in both cases.
 */
#include "vendors/vendor.hpp"

#include "util/async.hpp"
#include "util/uuid.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <stdexcept>

namespace velkor::vendors {

namespace {
const VendorInfo& builtin_row(std::string_view id) {
    const VendorInfo* info = builtin_vendor(id);
    // An unknown id is a programming error and throws, so a BuiltinVendor never holds a reference
    // to a missing row.
    if (info == nullptr) throw std::logic_error("not a built-in vendor id");
    return *info;
}
asio::awaitable<void> start_later(asio::awaitable<void> task) {
    // post never runs its continuation inline, so the caller's handler returns before the task
    // begins.
    co_await asio::post(asio::use_awaitable);
    co_await std::move(task);
}
}  // namespace

void spawn_stream_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    util::spawn(executor, start_later(std::move(task)));
}

void spawn_stream_task(const asio::any_io_executor& executor, asio::awaitable<void> task, EventSender watched) {
    util::AbortHandle handle = util::spawn(executor, start_later(std::move(task)));
    // The callback captures only the abort handle, not the sender, so it does not itself hold the
    // channel's sending end open.
    watched.on_receiver_gone([handle] { handle.abort(); });
}

BuiltinVendor::BuiltinVendor(std::string_view id) : info_(builtin_row(id)) {}

std::string bearer_value(std::string& token) {
    constexpr std::string_view kScheme = "Bearer ";
    std::string value;
    value.reserve(kScheme.size() + token.size());  // one buffer: no partial copy left behind
    value.append(kScheme).append(token);
    wipe_secret(token);
    return value;
}

void wipe_secret(std::string& text) noexcept {
    // Zeroing must precede clear(), which only resets the length. sodium_memzero is not optimised
    // away as a plain memset could be.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

void wipe_token(std::optional<std::string>& token) noexcept {
    if (token) wipe_secret(*token);
    token.reset();
}

bool loader_has_token(const TokenLoader& loader) {
    if (!loader) return false;
    std::optional<std::string> token = loader();
    // Read before the wipe, because wipe_token leaves the optional empty.
    const bool present = token.has_value();
    wipe_token(token);
    return present;
}

DispatchId new_dispatch_id() { return util::new_uuid_v4(); }

Timestamp now_utc() { return util::SystemTime::clock::now(); }

}  // namespace velkor::vendors
