#pragma once
// The byte buffers of the C interface: made and freed with the core's allocator, whichever side
// holds them, and the call status that every entry reports through.

#include "bridge/serial.hpp"
#include "bridge/velkor_gui_bridge.h"

#include <cstddef>
#include <string_view>

namespace velkor::bridge {

inline constexpr std::string_view kLogTarget = "velkor_gui_bridge";

// len <= capacity, and null data only with both 0.
bool valid_buffer(const ByteBuffer& b);
// Frees the buffer (short ones are wiped first) and leaves it empty.
void release_buffer(ByteBuffer& b) noexcept;
// A new buffer holding a copy of the bytes (the empty buffer for none).
ByteBuffer new_buffer(const void* data, std::size_t len);
ByteBuffer text_buffer(std::string_view text);
// Hands a writer's storage over as a buffer (no copy).
ByteBuffer take_buffer(Writer& w);
// The serialised FfiError: i32 1, then the nested message.
ByteBuffer ffi_error_buffer(std::string_view message);

// Reports a failure through `status`. A null status is never written: the failure is only
// logged and its buffer released.
void report_failure(CallStatus* status, std::int8_t code, ByteBuffer error_buf) noexcept;

}  // namespace velkor::bridge
