#pragma once
// The interface every AI vendor implements.
//
// Asynchronous model: `dispatch` and `health` are Asio coroutines (lazy: nothing runs until they
// are awaited). When awaited, `dispatch` checks the vendor's preconditions (a missing one is the
// VendorError result, and then no channel or task exists), creates the bounded event channel
// with the vendor's capacity, mints the dispatch id, spawns exactly one stream task detached on
// the executor of the awaiting coroutine (`co_await asio::this_coro::executor`) and completes
// with the receiving end. Neither step waits. The task owns the sending end: when it ends the
// receiver sees the end of the stream (`recv()` yields nothing). Dropping the receiver closes the
// channel; every further send of the task fails (`send` yields false), and each vendor stops or
// runs on as its own header says.
//
// Vendor objects hold only configuration and thread-safe clients; they are shared
// (std::shared_ptr) and their operations may run on several threads at once. A stream task does
// not use the vendor object after `dispatch` completes.
//
// Note for stream tasks: build each event in a named variable and `co_await tx.send(std::move(e))`;
// g++ 12 destroys some non-trivial temporaries twice when they sit inside a co_await expression.

#include "util/channel.hpp"
#include "vendors/types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::vendors {

namespace asio = boost::asio;

using EventSender = util::Sender<DispatchEvent>;
using EventReceiver = util::Receiver<DispatchEvent>;
using DispatchResult = std::expected<EventReceiver, VendorError>;
using HealthResult = std::expected<HealthStatus, VendorError>;

// Returns the vendor's current token, or nothing when none is stored. Called synchronously once
// per dispatch and per health probe; may be called from several threads at once.
using TokenLoader = std::function<std::optional<std::string>()>;

class AgentVendor {
public:
    virtual ~AgentVendor() = default;

    // The vendor id (registry key) and the human-readable name; both live as long as the program.
    [[nodiscard]] virtual std::string_view id() const = 0;
    [[nodiscard]] virtual std::string_view display_name() const = 0;
    [[nodiscard]] virtual CostProfile cost_profile() const = 0;
    [[nodiscard]] virtual CreationDensityStrength creation_density_strength() const = 0;

    // Starts one dispatch (see above). The prompt and options are copied into the coroutine.
    virtual asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) = 0;

    // Probes the vendor at most once; the probe bounds no time of its own.
    virtual asio::awaitable<HealthResult> health() = 0;
};

// The built-in row of `id` as the constant answers of the interface (id, name, cost, strength).
// Vendors use it so that their metadata and the table cannot disagree.
class BuiltinVendor : public AgentVendor {
public:
    [[nodiscard]] std::string_view id() const override { return info_.id; }
    [[nodiscard]] std::string_view display_name() const override { return info_.display_name; }
    [[nodiscard]] CostProfile cost_profile() const override { return info_.cost; }
    [[nodiscard]] CreationDensityStrength creation_density_strength() const override { return info_.strength; }

protected:
    // `id` must be a row of builtin_vendors().
    explicit BuiltinVendor(std::string_view id);
    [[nodiscard]] const VendorInfo& info() const noexcept { return info_; }

private:
    const VendorInfo& info_;
};

// Spawns a dispatch's stream task detached on `executor`. The task starts only after the calling
// handler has returned (never inline), so `dispatch` completes before the task's first send.
void spawn_stream_task(const asio::any_io_executor& executor, asio::awaitable<void> task);
// The same for a task that sends on `tx` while it waits for something else (a network read):
// when the receiving side goes away, the task is stopped where it waits, so its request is torn
// down at once rather than at its next send. `watched` is a copy of the task's sender, let go
// here.
void spawn_stream_task(const asio::any_io_executor& executor, asio::awaitable<void> task, EventSender watched);

// Tokens are secrets: every copy a vendor makes is wiped when it is released.
// "Bearer " followed by the token, for an Authorization header; the token's text is wiped.
std::string bearer_value(std::string& token);
// Wipes a secret text (and leaves it empty).
void wipe_secret(std::string& text) noexcept;
// Wipes a loaded token's text (and leaves it absent).
void wipe_token(std::optional<std::string>& token) noexcept;
// True when the loader gives a token (any, the empty text included); the token is wiped at once.
bool loader_has_token(const TokenLoader& loader);

// A fresh dispatch id (random version-4 UUID).
DispatchId new_dispatch_id();
// The current UTC time.
Timestamp now_utc();

}  // namespace velkor::vendors
