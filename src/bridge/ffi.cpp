// The exported C entries. Every entry runs behind a firewall: a declared failure becomes code 1
// with the serialised FfiError, anything else thrown becomes code 2 with its message; nothing
// unwinds into the caller.

#include "bridge/velkor_gui_bridge.h"

#include "bridge/buffers.hpp"
#include "bridge/controller.hpp"
#include "bridge/direct_calls.hpp"
#include "bridge/event_connection.hpp"
#include "bridge/records.hpp"
#include "bridge/runtime.hpp"
#include "bridge/serial.hpp"
#include "bridge/terminal_handle.hpp"
#include "daemon/hosting.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace velkor::bridge {
namespace {
// Freed buffers up to this size are wiped first: keys and other short secrets cross as such.
constexpr std::uint64_t kWipeLimit = 64 * 1024;
}  // namespace

// Checks that the three fields agree: the length may not pass the capacity, and a null pointer
// must come with two zeros. {16, 10, p} and {0, 0, null} pass; {8, 10, p} and {8, 0, null} do not.
// It compares fields only and cannot tell where the pointer came from.
bool valid_buffer(const ByteBuffer& b) {
    if (b.len > b.capacity) return false;
    if (b.data == nullptr && (b.capacity != 0 || b.len != 0)) return false;
    return true;
}

// Frees the storage and empties the variable, so a second call on the same variable does nothing.
// Other copies of the struct keep the old pointer. The storage must come from malloc or calloc,
// because it goes back through std::free.
void release_buffer(ByteBuffer& b) noexcept {
    if (b.data != nullptr) {
        // The wipe covers the capacity, not just the length, so bytes past the end go too. A
        // capacity of 65536 is still wiped, 65537 is not. A plain memset right before free could
        // be optimised away.
        if (b.capacity <= kWipeLimit) sodium_memzero(b.data, b.capacity);
        std::free(b.data);
    }
    b = ByteBuffer{0, 0, nullptr};
}

// Copies into fresh malloc storage that release_buffer can free later. An empty input returns
// before malloc and memcpy, so data may be null when len is 0.
ByteBuffer new_buffer(const void* data, std::size_t len) {
    if (len == 0) return ByteBuffer{0, 0, nullptr};
    auto* p = static_cast<std::uint8_t*>(std::malloc(len));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, data, len);
    return ByteBuffer{len, len, p};
}

ByteBuffer text_buffer(std::string_view text) { return new_buffer(text.data(), text.size()); }

// Hands a writer's storage over as a buffer (no copy).
ByteBuffer take_buffer(Writer& w) {
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::uint8_t* data = w.release(size, capacity);
    // The empty buffer carries no pointer, so any storage the writer had reserved must be freed
    // here or it would be lost.
    if (size == 0) {
        std::free(data);
        return ByteBuffer{0, 0, nullptr};
    }
    // The field order is capacity, length, pointer: 40 bytes written into 64 reserved cross as
    // {64, 40, data}.
    return ByteBuffer{capacity, size, data};
}

// Writes the number 1 and then the message, the form that goes with code 1; code 2 carries bare
// text from text_buffer instead. The receiver must look at the code before it decodes the error
// buffer.
ByteBuffer ffi_error_buffer(std::string_view message) {
    Writer w;
    w.i32(1);
    w.text(message);
    return take_buffer(w);
}

// Takes over error_buf in either case: it moves into the status for the caller to free, or is
// released here when there is no status to hold it.
void report_failure(CallStatus* status, std::int8_t code, ByteBuffer error_buf) noexcept {
    if (status == nullptr) {
        release_buffer(error_buf);
        return;
    }
    status->code = code;
    status->error_buf = error_buf;
}

namespace {

// An argument buffer, freed when the entry ends whatever happens.
class ArgBuffer {
public:
    explicit ArgBuffer(ByteBuffer b) : b_(b) {}
    ~ArgBuffer() {
        // A buffer whose fields contradict each other is left alone, since freeing through such a
        // pointer could corrupt the heap.
        if (valid_buffer(b_)) release_buffer(b_);
    }
    ArgBuffer(const ArgBuffer&) = delete;
    ArgBuffer& operator=(const ArgBuffer&) = delete;

    // Copies the bytes out, so the string does not depend on the buffer. A malformed buffer or
    // invalid UTF-8 throws a runtime_error, which reaches the caller as code 2 with the argument's
    // name.
    std::string text(std::string_view name) const {
        check(name);
        std::string s(reinterpret_cast<const char*>(b_.data), b_.len);
        if (!util::valid_utf8(s)) fail(name, "invalid utf-8");
        return s;
    }
    template <typename F>
    auto lift(std::string_view name, F&& f) const {
        // The check stands outside the try, so its message is not wrapped a second time by the
        // handler below.
        check(name);
        try {
            Reader r(b_.data, b_.len);
            auto value = f(r);
            r.finish();
            return value;
        } catch (const std::exception& e) {
            fail(name, e.what());
        }
    }
    std::vector<std::uint8_t> bytes(std::string_view name) const {
        return lift(name, [](Reader& r) { return r.bytes(); });
    }

private:
    void check(std::string_view name) const {
        if (!valid_buffer(b_)) fail(name, "invalid buffer");
    }
    [[noreturn]] static void fail(std::string_view name, std::string_view cause) {
        throw std::runtime_error("Failed to convert arg '" + std::string(name) + "': " + std::string(cause));
    }
    ByteBuffer b_;
};

// The value an entry returns after a failure: 0, a null handle, an empty buffer, or nothing for
// void entries.
template <typename T>
T zero() {
    if constexpr (std::is_void_v<T>) return;
    else return T{};
}

// Runs an entry's body and turns what it throws into a status code, with zero<R>() as the return
// value. On success the status is not written at all, so the caller has to pass it in already
// holding the success code. The function is noexcept, so an exception escaping a handler would end
// the process; that is why building the error buffers, which allocates, has its own try.
template <typename F>
auto guarded(CallStatus* status, F&& f) noexcept -> decltype(f()) {
    using R = decltype(f());
    try {
        return f();
    } catch (const FfiError& e) {
        try {
            report_failure(status, VELKOR_CALL_ERROR, ffi_error_buffer(e.what()));
        } catch (...) {
            // If the serialised error cannot be built, the code changes as well: an empty buffer
            // under code 1 would lack the number and message that belong there.
            report_failure(status, VELKOR_CALL_UNEXPECTED_ERROR, ByteBuffer{});
        }
    } catch (const std::exception& e) {
        // Declared outside the inner try so that a failure while logging or copying still reports
        // code 2, only with an empty message.
        ByteBuffer message{};
        try {
            util::log_error(kLogTarget, std::string("caught a panic at the bridge boundary: ") + e.what());
            message = text_buffer(e.what());
        } catch (...) {
        }
        report_failure(status, VELKOR_CALL_UNEXPECTED_ERROR, message);
    } catch (...) {
        ByteBuffer message{};
        try {
            util::log_error(kLogTarget, "caught a panic at the bridge boundary: Unknown panic!");
            message = text_buffer("Unknown panic!");
        } catch (...) {
        }
        report_failure(status, VELKOR_CALL_UNEXPECTED_ERROR, message);
    }
    return zero<R>();
}

template <typename T>
ByteBuffer encoded(const T& value) {
    Writer w;
    write(w, value);
    return take_buffer(w);
}

template <typename T>
ByteBuffer encoded_sequence(const std::vector<T>& values) {
    // The element count goes first and the elements follow directly, so two records cross as 2,
    // first, second, and an empty vector is just a count of 0.
    Writer w;
    w.count(values.size());
    for (const auto& v : values) write(w, v);
    return take_buffer(w);
}

// Holds the reference a method entry consumes.
template <typename T>
class Consumed {
public:
    explicit Consumed(void* handle) : p_(static_cast<T*>(handle)) {
        // When a constructor throws, the destructor does not run, so a null handle does not reach
        // T::release.
        if (p_ == nullptr) throw std::runtime_error("null object handle");
    }
    // The reference is given back even when the method throws. A caller who wants to go on using
    // the handle must therefore clone it before each method call.
    ~Consumed() { T::release(p_); }
    Consumed(const Consumed&) = delete;
    Consumed& operator=(const Consumed&) = delete;
    T* operator->() const noexcept { return p_; }

private:
    T* p_;
};

}  // namespace
}  // namespace velkor::bridge

using namespace velkor::bridge;
using velkor::util::log_info;

extern "C" {

// --- Buffers ---------------------------------------------------------------------------------

ByteBuffer velkor_gui_bridge_buffer_alloc(uint64_t size, CallStatus* status) {
    return guarded(status, [&] {
        // The limit is 2^63-1, checked before the size reaches calloc. The result is zero-filled
        // and its length already equals its capacity: a request for 32 gives {32, 32, p}.
        if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error("buffer size out of range");
        if (size == 0) return ByteBuffer{0, 0, nullptr};
        auto* p = static_cast<std::uint8_t*>(std::calloc(size, 1));
        if (p == nullptr) throw std::bad_alloc();
        return ByteBuffer{size, size, p};
    });
}

ByteBuffer velkor_gui_bridge_buffer_from_bytes(BorrowedBytes bytes, CallStatus* status) {
    return guarded(status, [&] {
        // The sign is checked before the cast below, which would turn -1 into the largest size_t.
        if (bytes.len < 0) throw std::runtime_error("negative length");
        if (bytes.data == nullptr && bytes.len != 0) throw std::runtime_error("null data with a non-zero length");
        return new_buffer(bytes.data, static_cast<std::size_t>(bytes.len));
    });
}

void velkor_gui_bridge_buffer_free(ByteBuffer buf, CallStatus* status) {
    guarded(status, [&] {
        // Unlike ArgBuffer's destructor, which skips a malformed buffer silently, this reports it
        // as code 2. The empty buffer passes, and freeing it does nothing.
        if (!valid_buffer(buf)) throw std::runtime_error("invalid buffer");
        release_buffer(buf);
    });
}

// Takes over buf and returns a buffer with room for the additional bytes; the length stays as it
// was. After success the caller must use the returned value alone, because the old storage may
// have been freed.
ByteBuffer velkor_gui_bridge_buffer_reserve(ByteBuffer buf, uint64_t additional, CallStatus* status) {
    return guarded(status, [&] {
        if (!valid_buffer(buf)) throw std::runtime_error("invalid buffer");
        if (additional > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - buf.len)
            throw std::runtime_error("buffer size out of range");
        const uint64_t needed = buf.len + additional;
        // With length 10 and capacity 16, asking for 6 more needs 16 and returns the same buffer;
        // asking for 7 needs 17 and moves to a new block of exactly 17. There is no slack, so many
        // small requests can copy each time.
        if (needed <= buf.capacity) return buf;
        auto* p = static_cast<std::uint8_t*>(std::malloc(needed));
        if (p == nullptr) throw std::bad_alloc();
        if (buf.len) std::memcpy(p, buf.data, buf.len);
        ByteBuffer grown{needed, buf.len, p};
        // The old block goes through release_buffer, which wipes it if it is small enough; realloc
        // could free it with its contents still there.
        release_buffer(buf);
        return grown;
    });
}

// --- Functions -------------------------------------------------------------------------------

void velkor_gui_bridge_fn_func_ffi_accept_proposal(ByteBuffer proposal_id, CallStatus* status) {
    // ArgBuffers are built before guarded, here and in the entries below, so all the argument
    // buffers are freed even when converting one of them throws. The caller must not use them
    // after the call.
    ArgBuffer a(proposal_id);
    guarded(status, [&] { accept_proposal(a.text("proposal_id")); });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_bridge_connect(uint64_t last_event_seq, CallStatus* status) {
    return guarded(status, [&] { return text_buffer(bridge_connect(last_event_seq)); });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_bridge_next_event(CallStatus* status) {
    // Blocks the calling thread until there is an event, so the caller needs a thread it can
    // spare.
    return guarded(status, [&] { return text_buffer(bridge_next_event()); });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_create_task(ByteBuffer user_id, ByteBuffer title, ByteBuffer estimated_minutes,
                                                     ByteBuffer priority, CallStatus* status) {
    ArgBuffer u(user_id), t(title), e(estimated_minutes), p(priority);
    return guarded(status, [&] {
        // The conversions are separate statements because C++ does not fix the order in which
        // function arguments are evaluated. This way the first bad argument in signature order is
        // the one reported.
        auto user = u.text("user_id");
        auto name = t.text("title");
        auto minutes = e.lift("estimated_minutes", [](Reader& r) { return read_optional_i32(r); });
        auto prio = p.text("priority");
        return text_buffer(create_task(user, name, minutes, prio));
    });
}

int8_t velkor_gui_bridge_fn_func_ffi_delete_pairing(ByteBuffer client_id, CallStatus* status) {
    ArgBuffer a(client_id);
    // Zero is also what a failed call returns, so the caller can tell "false" from an error by the
    // status code alone. The same holds for the other int8_t entries.
    return guarded(status, [&] { return static_cast<int8_t>(delete_pairing(a.text("client_id")) ? 1 : 0); });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_dispatch_rpc(ByteBuffer req_json, CallStatus* status) {
    ArgBuffer a(req_json);
    return guarded(status, [&] {
        auto text = a.text("req_json");
        // This has to come before the blocking call: an executor thread that waits there cannot
        // run other executor work meanwhile.
        ensure_not_on_executor();
        return text_buffer(velkor::daemon::dispatch_rpc_blocking(text));
    });
}

int8_t velkor_gui_bridge_fn_func_ffi_export_audit_logs_json(ByteBuffer db_path, ByteBuffer output_path,
                                                            CallStatus* status) {
    ArgBuffer d(db_path), o(output_path);
    return guarded(status, [&] {
        auto db = d.text("db_path");
        auto out = o.text("output_path");
        return static_cast<int8_t>(export_audit_logs_json(db, out) ? 1 : 0);
    });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_generate_day_plan(ByteBuffer user_id, ByteBuffer day_iso, CallStatus* status) {
    ArgBuffer u(user_id), d(day_iso);
    return guarded(status, [&] {
        auto user = u.text("user_id");
        auto day = d.text("day_iso");
        return text_buffer(generate_day_plan(user, day));
    });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_generate_pairing_qr_payload(uint16_t port, CallStatus* status) {
    return guarded(status, [&] { return text_buffer(generate_pairing_qr_payload(port)); });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_get_paired_key_b64(ByteBuffer client_id, CallStatus* status) {
    ArgBuffer a(client_id);
    return guarded(status, [&] {
        std::string key = get_paired_key_b64(a.text("client_id"));
        ByteBuffer out = text_buffer(key);
        // The local copy of the key is wiped once it is in the buffer. The buffer itself is wiped
        // when it is freed through velkor_gui_bridge_buffer_free, as long as its capacity is
        // within kWipeLimit.
        sodium_memzero(key.data(), key.size());
        return out;
    });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_get_schedule_day(ByteBuffer user_id, ByteBuffer day_iso, CallStatus* status) {
    ArgBuffer u(user_id), d(day_iso);
    return guarded(status, [&] {
        auto user = u.text("user_id");
        auto day = d.text("day_iso");
        return text_buffer(get_schedule_day(user, day));
    });
}

int8_t velkor_gui_bridge_fn_func_ffi_start_daemon_async(uint16_t port, ByteBuffer db_path, CallStatus* status) {
    ArgBuffer a(db_path);
    return guarded(status, [&] {
        auto path = a.text("db_path");
        return static_cast<int8_t>(velkor::daemon::daemon_slot().start(port, std::move(path)) ? 1 : 0);
    });
}

int8_t velkor_gui_bridge_fn_func_ffi_stop_daemon(CallStatus* status) {
    return guarded(status, [&] {
        const bool stopped = velkor::daemon::daemon_slot().stop();
        // When stop() returns false the entry gives 0 without a log line and leaves the status
        // alone; that is not an error.
        if (stopped) log_info(velkor::bridge::kLogTarget, "VELKOR background daemon aborted successfully");
        return static_cast<int8_t>(stopped ? 1 : 0);
    });
}

ByteBuffer velkor_gui_bridge_fn_func_ffi_tail_audit_logs(ByteBuffer db_path, uint32_t limit, CallStatus* status) {
    ArgBuffer a(db_path);
    return guarded(status, [&] { return text_buffer(tail_audit_logs(a.text("db_path"), limit)); });
}

ByteBuffer velkor_gui_bridge_fn_func_get_pairing_payload_json(ByteBuffer service, uint16_t port, ByteBuffer pubkey_b64,
                                                              ByteBuffer nonce_b64, CallStatus* status) {
    ArgBuffer s(service), pk(pubkey_b64), n(nonce_b64);
    return guarded(status, [&] {
        auto svc = s.text("service");
        auto key = pk.text("pubkey_b64");
        auto nonce = n.text("nonce_b64");
        return text_buffer(pairing_payload_json(svc, port, key, nonce));
    });
}

// --- TerminalHandle --------------------------------------------------------------------------

VelkorTerminalHandle velkor_gui_bridge_fn_constructor_terminalhandle_new(CallStatus* status) {
    // The lambda names void* as its return type so that guarded yields the opaque handle, or a
    // null one if the constructor throws.
    return guarded(status, [&]() -> void* { return new TerminalHandle(); });
}

VelkorTerminalHandle velkor_gui_bridge_fn_clone_terminalhandle(VelkorTerminalHandle handle, CallStatus* status) {
    return guarded(status, [&]() -> void* {
        if (handle == nullptr) throw std::runtime_error("null object handle");
        // The same pointer is returned with one more reference, so both handles name one object
        // and each must be consumed or freed once.
        static_cast<TerminalHandle*>(handle)->retain();
        return handle;
    });
}

void velkor_gui_bridge_fn_free_terminalhandle(VelkorTerminalHandle handle, CallStatus* status) {
    guarded(status, [&] {
        if (handle == nullptr) throw std::runtime_error("null object handle");
        // Gives up one reference, as a method entry does at its end. A handle already passed to a
        // method must not be freed here again.
        TerminalHandle::release(static_cast<TerminalHandle*>(handle));
    });
}

void velkor_gui_bridge_fn_method_terminalhandle_clear_selection(VelkorTerminalHandle handle, CallStatus* status) {
    // The temporary lives to the end of the full expression, so the reference is dropped after the
    // method has returned.
    guarded(status, [&] { Consumed<TerminalHandle>(handle)->clear_selection(); });
}

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_copy_selection(VelkorTerminalHandle handle, CallStatus* status) {
    return guarded(status, [&] { return text_buffer(Consumed<TerminalHandle>(handle)->copy_selection()); });
}

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_feed(VelkorTerminalHandle handle, ByteBuffer bytes,
                                                           CallStatus* status) {
    ArgBuffer a(bytes);
    return guarded(status, [&] {
        // The handle is taken first, so its reference is given back even if the bytes cannot be
        // decoded.
        Consumed<TerminalHandle> self(handle);
        auto data = a.bytes("bytes");
        return text_buffer(self->feed(data));
    });
}

void velkor_gui_bridge_fn_method_terminalhandle_resize(VelkorTerminalHandle handle, uint32_t rows, uint32_t cols,
                                                       CallStatus* status) {
    guarded(status, [&] { Consumed<TerminalHandle>(handle)->resize(rows, cols); });
}

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_screen_update(VelkorTerminalHandle handle, ByteBuffer exit_code,
                                                                    ByteBuffer posture, CallStatus* status) {
    ArgBuffer e(exit_code), p(posture);
    return guarded(status, [&] {
        Consumed<TerminalHandle> self(handle);
        auto code = e.lift("exit_code", [](Reader& r) { return read_optional_i32(r); });
        auto mode = p.lift("posture", [](Reader& r) { return read_posture(r); });
        return encoded(self->screen_update(code, mode));
    });
}

void velkor_gui_bridge_fn_method_terminalhandle_select_range(VelkorTerminalHandle handle, uint32_t anchor_row,
                                                             uint32_t anchor_col, uint32_t head_row, uint32_t head_col,
                                                             CallStatus* status) {
    guarded(status,
            [&] { Consumed<TerminalHandle>(handle)->select_range(anchor_row, anchor_col, head_row, head_col); });
}

void velkor_gui_bridge_fn_method_terminalhandle_send_input(VelkorTerminalHandle handle, ByteBuffer _bytes,
                                                           CallStatus* status) {
    ArgBuffer a(_bytes);
    guarded(status, [&] {
        Consumed<TerminalHandle> self(handle);
        // The decoded vector is a second copy of the input next to the argument buffer, and wiping
        // one does not clear the other.
        auto data = a.bytes("_bytes");
        self->send_input(data);
        sodium_memzero(data.data(), data.size());  // typed input may hold a password
    });
}

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_session_id(VelkorTerminalHandle handle, CallStatus* status) {
    return guarded(status, [&] { return text_buffer(Consumed<TerminalHandle>(handle)->session_id()); });
}

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_snapshot(VelkorTerminalHandle handle, CallStatus* status) {
    return guarded(status, [&] {
        Writer w;
        // The terminal writes into w itself. Its reference is dropped at the end of this
        // statement, before the storage is handed over.
        Consumed<TerminalHandle>(handle)->write_snapshot(w);
        return take_buffer(w);
    });
}

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_subscribe_events(VelkorTerminalHandle handle,
                                                                       CallStatus* status) {
    return guarded(status, [&] {
        // subscribe_events is static and needs no object; self is here to consume the caller's
        // reference and to refuse a null handle.
        Consumed<TerminalHandle> self(handle);
        return text_buffer(TerminalHandle::subscribe_events());
    });
}

// --- VelkorController ------------------------------------------------------------------------

VelkorControllerHandle velkor_gui_bridge_fn_constructor_velkorcontroller_new(CallStatus* status) {
    return guarded(status, [&]() -> void* { return new VelkorController(); });
}

VelkorControllerHandle velkor_gui_bridge_fn_clone_velkorcontroller(VelkorControllerHandle handle, CallStatus* status) {
    return guarded(status, [&]() -> void* {
        if (handle == nullptr) throw std::runtime_error("null object handle");
        static_cast<VelkorController*>(handle)->retain();
        return handle;
    });
}

void velkor_gui_bridge_fn_free_velkorcontroller(VelkorControllerHandle handle, CallStatus* status) {
    guarded(status, [&] {
        if (handle == nullptr) throw std::runtime_error("null object handle");
        // The cast from void* checks nothing, so the handle must come from the controller's own
        // constructor or clone entry.
        VelkorController::release(static_cast<VelkorController*>(handle));
    });
}

int8_t velkor_gui_bridge_fn_method_velkorcontroller_check_vendor_health(VelkorControllerHandle handle,
                                                                        ByteBuffer vendor_id, CallStatus* status) {
    ArgBuffer a(vendor_id);
    return guarded(status, [&] {
        // Taken before vendor_id is converted, so text that is not valid UTF-8 still uses up the
        // reference.
        Consumed<VelkorController> self(handle);
        return static_cast<int8_t>(self->check_vendor_health(a.text("vendor_id")) ? 1 : 0);
    });
}

ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_list_vendors(VelkorControllerHandle handle,
                                                                     CallStatus* status) {
    // The records are encoded within the same expression, while the temporary still holds the
    // controller.
    return guarded(status, [&] { return encoded_sequence(Consumed<VelkorController>(handle)->list_vendors()); });
}

ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_run_dispatch(VelkorControllerHandle handle,
                                                                     ByteBuffer vendor_id, ByteBuffer prompt,
                                                                     CallStatus* status) {
    ArgBuffer v(vendor_id), p(prompt);
    return guarded(status, [&] {
        Consumed<VelkorController> self(handle);
        auto id = v.text("vendor_id");
        auto text = p.text("prompt");
        return text_buffer(self->run_dispatch(id, text));
    });
}

ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_tail_audit_log(VelkorControllerHandle handle, uint32_t limit,
                                                                       CallStatus* status) {
    return guarded(status,
                   [&] { return encoded_sequence(Consumed<VelkorController>(handle)->tail_audit_log(limit)); });
}

// --- Contract version and checksums ----------------------------------------------------------

uint32_t velkor_gui_bridge_contract_version(void) { return VELKOR_GUI_BRIDGE_CONTRACT_VERSION; }

// Defines one exported function per item, named from its kind and name. The static constexpr makes
// the compiler compute the checksum, so a call just returns a constant. The value depends on the
// text alone, so editing a description can change it while the code stays the same.
#define VELKOR_CHECKSUM_ENTRY(kind, name, text)                                        \
    uint16_t velkor_gui_bridge_checksum_##kind##_##name(void) {                         \
        static constexpr uint16_t value = velkor::bridge::description_checksum(text);   \
        return value;                                                                   \
    }
// An item added to this list gets its checksum function here with no further edit.
VELKOR_GUI_BRIDGE_ITEMS(VELKOR_CHECKSUM_ENTRY)
#undef VELKOR_CHECKSUM_ENTRY

}  // extern "C"
