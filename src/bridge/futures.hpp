#pragma once
// Futures of asynchronous calls through the C interface: a registry of numbered futures, each
// pending until its work finishes or it is cancelled, driven by the poll, cancel, complete and
// free entries of its result kind.

#include "bridge/velkor_gui_bridge.h"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace velkor::bridge {

// A future's result; the alternative is the future's kind (std::monostate for no result).
using FutureValue = std::variant<std::monostate, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                                 std::uint32_t, std::int32_t, std::uint64_t, std::int64_t, float, double, void*,
                                 ByteBuffer>;

// A pending future whose result will be a `prototype`-typed value. `on_cancel` runs once when the
// future is cancelled or freed while pending (to stop its work). Returns the handle (never 0).
std::uint64_t new_future(const FutureValue& prototype, std::function<void()> on_cancel = {});

// Finishes a pending future with its result. False (and a buffer result released) when the
// future is no longer pending or known: it was cancelled or freed meanwhile.
bool finish_future(std::uint64_t handle, FutureValue value);
// Finishes a pending future with a failure: `code` 1 (the declared error, `message` its text) or
// 2 (an unexpected failure). False when the future is no longer pending or known.
bool fail_future(std::uint64_t handle, std::int8_t code, const std::string& message);

// Runs `work` on the process-wide executor behind a new future of `prototype`'s kind. A thrown
// FfiError becomes code 1, anything else thrown code 2.
std::uint64_t start_future(const FutureValue& prototype, std::function<FutureValue()> work);

// How many futures are known (tests).
std::size_t future_count();

}  // namespace velkor::bridge
