// Stand-ins for the core's entries, for the serial fuzz harness only: the two buffer entries the
// wrappers use while lifting behave like the core's; every other entry stops the process (the
// harness never calls one).
#include "velkor_gui_bridge.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// Aborts instead of throwing: the harness catches BridgeInternalError and FfiError, so an
// exception of either type would be swallowed, while libFuzzer reports an abort as a crash on the
// current input. std::abort does not return, so a body with a ByteBuffer result needs no return
// statement.
ByteBuffer velkor_gui_bridge_buffer_alloc(uint64_t, CallStatus*) { std::abort(); }

// Copies the borrowed bytes into a malloc block of their own, which the caller releases once
// through velkor_gui_bridge_buffer_free. The status keeps whatever the caller put there; the
// harness passes a zeroed one.
ByteBuffer velkor_gui_bridge_buffer_from_bytes(BorrowedBytes bytes, CallStatus* status) {
    (void)status;
    // Has to come before the casts below: a length of -1 turned into std::size_t would ask for an
    // enormous block. It also keeps an empty input, whose data pointer may be null, away from
    // memcpy.
    if (bytes.len <= 0) return ByteBuffer{0, 0, nullptr};
    auto* p = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(bytes.len)));
    std::memcpy(p, bytes.data, static_cast<std::size_t>(bytes.len));
    // Both numbers are the exact byte count, with no spare room: 5 input bytes give 5, 5 and a
    // 5-byte block. Reading a sixth byte therefore leaves the allocation, which a checker such as
    // AddressSanitizer can report.
    return ByteBuffer{static_cast<uint64_t>(bytes.len), static_cast<uint64_t>(bytes.len), p};
}

void velkor_gui_bridge_buffer_free(ByteBuffer buf, CallStatus* status) {
    (void)status;
    // Pairs with the malloc in velkor_gui_bridge_buffer_from_bytes. An empty buffer carries
    // nullptr, for which std::free does nothing. The struct comes by value, so the caller's copy
    // keeps its old pointer and must not be freed again.
    std::free(buf.data);
}

// Growth is not supported, so a wrapper path that enlarges a ByteBuffer through the interface
// cannot run under this harness.
ByteBuffer velkor_gui_bridge_buffer_reserve(ByteBuffer, uint64_t, CallStatus*) { std::abort(); }

// From here on the definitions only let references to the interface resolve at link time. C
// linkage allows no overloads by parameter list, so a signature changed in velkor_gui_bridge.h has
// to change here too.
void velkor_gui_bridge_fn_func_ffi_accept_proposal(ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_bridge_connect(uint64_t, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_bridge_next_event(CallStatus*) { std::abort(); }

// The four buffers are not released, as the process ends before their ownership matters; a body
// that returned would have to settle who frees them.
ByteBuffer velkor_gui_bridge_fn_func_ffi_create_task(ByteBuffer, ByteBuffer, ByteBuffer, ByteBuffer, CallStatus*) { std::abort(); }

int8_t velkor_gui_bridge_fn_func_ffi_delete_pairing(ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_dispatch_rpc(ByteBuffer, CallStatus*) { std::abort(); }

int8_t velkor_gui_bridge_fn_func_ffi_export_audit_logs_json(ByteBuffer, ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_generate_day_plan(ByteBuffer, ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_generate_pairing_qr_payload(uint16_t, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_get_paired_key_b64(ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_get_schedule_day(ByteBuffer, ByteBuffer, CallStatus*) { std::abort(); }

int8_t velkor_gui_bridge_fn_func_ffi_start_daemon_async(uint16_t, ByteBuffer, CallStatus*) { std::abort(); }

int8_t velkor_gui_bridge_fn_func_ffi_stop_daemon(CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_ffi_tail_audit_logs(ByteBuffer, uint32_t, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_func_get_pairing_payload_json(ByteBuffer, uint16_t, ByteBuffer, ByteBuffer, CallStatus*) { std::abort(); }

// Because this aborts, as does the clone entry, no terminal handle comes out of these stubs and
// the method entries below have no live object to work on.
VelkorTerminalHandle velkor_gui_bridge_fn_constructor_terminalhandle_new(CallStatus*) { std::abort(); }

VelkorTerminalHandle velkor_gui_bridge_fn_clone_terminalhandle(VelkorTerminalHandle, CallStatus*) { std::abort(); }

// Not a harmless no-op like freeing an empty buffer: a wrapper destructor that reached this entry
// would end the run.
void velkor_gui_bridge_fn_free_terminalhandle(VelkorTerminalHandle, CallStatus*) { std::abort(); }

void velkor_gui_bridge_fn_method_terminalhandle_clear_selection(VelkorTerminalHandle, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_copy_selection(VelkorTerminalHandle, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_feed(VelkorTerminalHandle, ByteBuffer, CallStatus*) { std::abort(); }

void velkor_gui_bridge_fn_method_terminalhandle_resize(VelkorTerminalHandle, uint32_t, uint32_t, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_screen_update(VelkorTerminalHandle, ByteBuffer, ByteBuffer, CallStatus*) { std::abort(); }

void velkor_gui_bridge_fn_method_terminalhandle_select_range(VelkorTerminalHandle, uint32_t, uint32_t, uint32_t, uint32_t, CallStatus*) { std::abort(); }

void velkor_gui_bridge_fn_method_terminalhandle_send_input(VelkorTerminalHandle, ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_session_id(VelkorTerminalHandle, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_snapshot(VelkorTerminalHandle, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_subscribe_events(VelkorTerminalHandle, CallStatus*) { std::abort(); }

// Same arrangement as for the terminal handle: construction and cloning both abort, so no
// controller handle can be obtained here.
VelkorControllerHandle velkor_gui_bridge_fn_constructor_velkorcontroller_new(CallStatus*) { std::abort(); }

VelkorControllerHandle velkor_gui_bridge_fn_clone_velkorcontroller(VelkorControllerHandle, CallStatus*) { std::abort(); }

void velkor_gui_bridge_fn_free_velkorcontroller(VelkorControllerHandle, CallStatus*) { std::abort(); }

int8_t velkor_gui_bridge_fn_method_velkorcontroller_check_vendor_health(VelkorControllerHandle, ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_list_vendors(VelkorControllerHandle, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_run_dispatch(VelkorControllerHandle, ByteBuffer, ByteBuffer, CallStatus*) { std::abort(); }

ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_tail_audit_log(VelkorControllerHandle, uint32_t, CallStatus*) { std::abort(); }

// The version and checksum entries take no CallStatus, so they have no channel for an error. A
// start-up compatibility check that queried them would stop here before any input was lifted.
uint32_t velkor_gui_bridge_contract_version(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_accept_proposal(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_bridge_connect(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_bridge_next_event(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_create_task(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_delete_pairing(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_dispatch_rpc(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_export_audit_logs_json(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_generate_day_plan(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_generate_pairing_qr_payload(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_get_paired_key_b64(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_get_schedule_day(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_start_daemon_async(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_stop_daemon(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_ffi_tail_audit_logs(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_func_get_pairing_payload_json(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_clear_selection(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_copy_selection(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_feed(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_resize(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_screen_update(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_select_range(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_send_input(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_session_id(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_snapshot(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_terminalhandle_subscribe_events(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_check_vendor_health(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_list_vendors(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_run_dispatch(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_tail_audit_log(void) { std::abort(); }

// Constructors have checksum entries of their own, apart from the function and method ones above.
uint16_t velkor_gui_bridge_checksum_constructor_terminalhandle_new(void) { std::abort(); }

uint16_t velkor_gui_bridge_checksum_constructor_velkorcontroller_new(void) { std::abort(); }

}
