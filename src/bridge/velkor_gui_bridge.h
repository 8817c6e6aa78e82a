/*
 * velkor_gui_bridge: the core's C interface for the desktop user interface.
 *
 * Every value crosses in a ByteBuffer allocated and freed by the core. Texts at the top level are
 * their bare UTF-8 bytes; nested texts, byte blocks, optionals, sequences, records and enumerations
 * use the serial form: big-endian integers, i32 counts before texts, blocks and sequences, a tag
 * byte 0/1 before an optional's value, an i32 variant number (from 1) before an enumeration's
 * fields, record fields in declared order.
 *
 * Every entry takes a CallStatus as its last argument (zero it before the call): code 0 success,
 * 1 the declared error (error_buf holds a serialised FfiError: i32 1, then the nested message),
 * 2 an unexpected failure (error_buf holds its message as UTF-8, or nothing), 3 cancelled (never
 * produced). When the code is not 0 the returned value is its type's zero and must be ignored.
 *
 * A method entry consumes the reference its handle carries: make one with the clone entry for
 * each call. The free entry releases one reference.
 *
 * This header is plain C and depends on nothing else of the core.
 */
#ifndef VELKOR_GUI_BRIDGE_H
#define VELKOR_GUI_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELKOR_GUI_BRIDGE_CONTRACT_VERSION 26u

typedef struct ByteBuffer {
    uint64_t capacity;
    uint64_t len;
    uint8_t* data;
} ByteBuffer;

typedef struct BorrowedBytes {
    int32_t len;
    const uint8_t* data;
} BorrowedBytes;

typedef struct CallStatus {
    int8_t code;
    ByteBuffer error_buf;
} CallStatus;

enum {
    VELKOR_CALL_SUCCESS = 0,
    VELKOR_CALL_ERROR = 1,
    VELKOR_CALL_UNEXPECTED_ERROR = 2,
    VELKOR_CALL_CANCELLED = 3
};

/* Opaque object handles (pointer-sized). */
typedef void* VelkorTerminalHandle;
typedef void* VelkorControllerHandle;

/* --- Buffers ------------------------------------------------------------------------------- */
ByteBuffer velkor_gui_bridge_buffer_alloc(uint64_t size, CallStatus* status);
ByteBuffer velkor_gui_bridge_buffer_from_bytes(BorrowedBytes bytes, CallStatus* status);
void velkor_gui_bridge_buffer_free(ByteBuffer buf, CallStatus* status);
ByteBuffer velkor_gui_bridge_buffer_reserve(ByteBuffer buf, uint64_t additional, CallStatus* status);

/* --- Functions ----------------------------------------------------------------------------- */
void velkor_gui_bridge_fn_func_ffi_accept_proposal(ByteBuffer proposal_id, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_bridge_connect(uint64_t last_event_seq, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_bridge_next_event(CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_create_task(ByteBuffer user_id, ByteBuffer title, ByteBuffer estimated_minutes,
                                                     ByteBuffer priority, CallStatus* status);
int8_t velkor_gui_bridge_fn_func_ffi_delete_pairing(ByteBuffer client_id, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_dispatch_rpc(ByteBuffer req_json, CallStatus* status);
int8_t velkor_gui_bridge_fn_func_ffi_export_audit_logs_json(ByteBuffer db_path, ByteBuffer output_path,
                                                            CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_generate_day_plan(ByteBuffer user_id, ByteBuffer day_iso, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_generate_pairing_qr_payload(uint16_t port, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_get_paired_key_b64(ByteBuffer client_id, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_get_schedule_day(ByteBuffer user_id, ByteBuffer day_iso, CallStatus* status);
int8_t velkor_gui_bridge_fn_func_ffi_start_daemon_async(uint16_t port, ByteBuffer db_path, CallStatus* status);
int8_t velkor_gui_bridge_fn_func_ffi_stop_daemon(CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_ffi_tail_audit_logs(ByteBuffer db_path, uint32_t limit, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_func_get_pairing_payload_json(ByteBuffer service, uint16_t port, ByteBuffer pubkey_b64,
                                                              ByteBuffer nonce_b64, CallStatus* status);

/* --- TerminalHandle ------------------------------------------------------------------------ */
VelkorTerminalHandle velkor_gui_bridge_fn_constructor_terminalhandle_new(CallStatus* status);
VelkorTerminalHandle velkor_gui_bridge_fn_clone_terminalhandle(VelkorTerminalHandle handle, CallStatus* status);
void velkor_gui_bridge_fn_free_terminalhandle(VelkorTerminalHandle handle, CallStatus* status);
void velkor_gui_bridge_fn_method_terminalhandle_clear_selection(VelkorTerminalHandle handle, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_copy_selection(VelkorTerminalHandle handle, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_feed(VelkorTerminalHandle handle, ByteBuffer bytes,
                                                           CallStatus* status);
void velkor_gui_bridge_fn_method_terminalhandle_resize(VelkorTerminalHandle handle, uint32_t rows, uint32_t cols,
                                                       CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_screen_update(VelkorTerminalHandle handle, ByteBuffer exit_code,
                                                                    ByteBuffer posture, CallStatus* status);
void velkor_gui_bridge_fn_method_terminalhandle_select_range(VelkorTerminalHandle handle, uint32_t anchor_row,
                                                             uint32_t anchor_col, uint32_t head_row, uint32_t head_col,
                                                             CallStatus* status);
void velkor_gui_bridge_fn_method_terminalhandle_send_input(VelkorTerminalHandle handle, ByteBuffer _bytes,
                                                           CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_session_id(VelkorTerminalHandle handle, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_snapshot(VelkorTerminalHandle handle, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_terminalhandle_subscribe_events(VelkorTerminalHandle handle,
                                                                       CallStatus* status);

/* --- VelkorController ---------------------------------------------------------------------- */
VelkorControllerHandle velkor_gui_bridge_fn_constructor_velkorcontroller_new(CallStatus* status);
VelkorControllerHandle velkor_gui_bridge_fn_clone_velkorcontroller(VelkorControllerHandle handle, CallStatus* status);
void velkor_gui_bridge_fn_free_velkorcontroller(VelkorControllerHandle handle, CallStatus* status);
int8_t velkor_gui_bridge_fn_method_velkorcontroller_check_vendor_health(VelkorControllerHandle handle,
                                                                        ByteBuffer vendor_id, CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_list_vendors(VelkorControllerHandle handle,
                                                                     CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_run_dispatch(VelkorControllerHandle handle,
                                                                     ByteBuffer vendor_id, ByteBuffer prompt,
                                                                     CallStatus* status);
ByteBuffer velkor_gui_bridge_fn_method_velkorcontroller_tail_audit_log(VelkorControllerHandle handle, uint32_t limit,
                                                                       CallStatus* status);

/* --- Asynchronous calls ------------------------------------------------------------------
 * An asynchronous call hands back a future handle (a u64, never 0) instead of its result. For
 * each result kind there are four entries:
 *   poll(handle, continuation, data): continuation(data, VELKOR_FUTURE_READY) once the result
 *     can be taken, at once when it can already; a second poll while the first still waits calls
 *     the first continuation with VELKOR_FUTURE_MAYBE_READY and keeps the new one.
 *   cancel(handle): stops the work; a waiting continuation is called with VELKOR_FUTURE_READY and
 *     complete then reports VELKOR_CALL_CANCELLED.
 *   complete(handle, status): the result (once) with the call's status; before the future is
 *     ready, or for a handle that is unknown or of another kind: VELKOR_CALL_UNEXPECTED_ERROR.
 *   free(handle): forgets the future, cancelling work still running; its continuation is not
 *     called any more.
 * A handle that is unknown (never made, or freed) is ignored by poll (its continuation is called
 * with VELKOR_FUTURE_READY), cancel and free. No function of this interface is asynchronous
 * today; the entries complete the table for callers generated from it. */
enum { VELKOR_FUTURE_READY = 0, VELKOR_FUTURE_MAYBE_READY = 1 };
typedef void (*VelkorFutureContinuation)(uint64_t data, int8_t poll_result);

#define VELKOR_GUI_BRIDGE_FUTURE_KINDS(X) \
    X(u8, uint8_t)                        \
    X(i8, int8_t)                         \
    X(u16, uint16_t)                      \
    X(i16, int16_t)                       \
    X(u32, uint32_t)                      \
    X(i32, int32_t)                       \
    X(u64, uint64_t)                      \
    X(i64, int64_t)                       \
    X(f32, float)                         \
    X(f64, double)                        \
    X(pointer, void*)                     \
    X(buffer, ByteBuffer)                 \
    X(void, void)

#define VELKOR_GUI_BRIDGE_DECLARE_FUTURE(kind, type)                                                         \
    void velkor_gui_bridge_future_poll_##kind(uint64_t handle, VelkorFutureContinuation continuation,       \
                                              uint64_t data);                                               \
    void velkor_gui_bridge_future_cancel_##kind(uint64_t handle);                                           \
    type velkor_gui_bridge_future_complete_##kind(uint64_t handle, CallStatus* status);                     \
    void velkor_gui_bridge_future_free_##kind(uint64_t handle);
VELKOR_GUI_BRIDGE_FUTURE_KINDS(VELKOR_GUI_BRIDGE_DECLARE_FUTURE)
#undef VELKOR_GUI_BRIDGE_DECLARE_FUTURE

/* --- Records --------------------------------------------------------------------------------
 * The records that cross the interface, each field as F(core name, interface name, type, default)
 * in serial order. Types: bool, u8, u32, i32, u64, f64, text (a nested text), optional_text,
 * optional_i32, and, for a record R listed before, optional_R and sequence_R; an empty default is
 * the type's zero. The core's records (bridge/records.hpp) and the user interface's
 * (ui/bridge/velkor_gui_bridge.hpp) are both made from these lists, members and serial form alike:
 * a field is added here and nowhere else (and the contract version counts up).
 */
#define VELKOR_GUI_BRIDGE_FIELDS_CellSnapshot(F)                                                 \
    F(ch, ch, text, ) F(fg_color, fgColor, text, ) F(bg_color, bgColor, text, )                 \
    F(bold, bold, bool, false) F(dim, dim, bool, false) F(italic, italic, bool, false)           \
    F(underline, underline, bool, false) F(reverse, reverse, bool, false) F(width, width, u8, 0)
#define VELKOR_GUI_BRIDGE_FIELDS_RowSnapshot(F)                                                  \
    F(cells, cells, sequence_CellSnapshot, ) F(wrapped, wrapped, bool, false)                    \
    F(generation_id, generationId, u64, 0)
#define VELKOR_GUI_BRIDGE_FIELDS_SelectionRange(F)                                               \
    F(anchor_row, anchorRow, u32, 0) F(anchor_col, anchorCol, u32, 0) F(head_row, headRow, u32, 0) \
    F(head_col, headCol, u32, 0)
#define VELKOR_GUI_BRIDGE_FIELDS_GridSnapshot(F)                                                 \
    F(schema_version, schemaVersion, u32, 1) F(rows, rows, sequence_RowSnapshot, )               \
    F(cursor_row, cursorRow, u32, 0) F(cursor_col, cursorCol, u32, 0)                            \
    F(cursor_visible, cursorVisible, bool, true) F(cwd, cwd, optional_text, )                    \
    F(background_path, backgroundPath, optional_text, ) F(selection, selection, optional_SelectionRange, )
#define VELKOR_GUI_BRIDGE_FIELDS_TerminalScreenUpdate(F)                                         \
    F(session_id, sessionId, text, ) F(seq, seq, u64, 0) F(cwd, cwd, optional_text, )            \
    F(cursor_row, cursorRow, u32, 0) F(cursor_col, cursorCol, u32, 0)                            \
    F(exit_code, exitCode, optional_i32, ) F(payload, payload, text, )
#define VELKOR_GUI_BRIDGE_FIELDS_FfiVendorInfo(F)                                                \
    F(id, id, text, ) F(display_name, displayName, text, )                                       \
    F(input_cost_per_mtok, inputCostPerMtok, f64, 0) F(output_cost_per_mtok, outputCostPerMtok, f64, 0)
#define VELKOR_GUI_BRIDGE_FIELDS_FfiAuditDispatch(F)                                             \
    F(id, id, text, ) F(vendor_id, vendorId, text, ) F(principal_name, principalName, text, )    \
    F(prompt, prompt, text, ) F(status, status, text, ) F(created_at, createdAt, text, )         \
    F(finished_at, finishedAt, optional_text, )
/* Every record, each after those its fields use. */
#define VELKOR_GUI_BRIDGE_RECORDS(R)                                                             \
    R(CellSnapshot) R(RowSnapshot) R(SelectionRange) R(GridSnapshot) R(TerminalScreenUpdate)     \
    R(FfiVendorInfo) R(FfiAuditDispatch)

/* --- Contract version and checksums -------------------------------------------------------- */
uint32_t velkor_gui_bridge_contract_version(void);

/*
 * The interface description of every function, method and constructor: X(kind, symbol, text).
 * Each item's checksum is the 64-bit FNV-1a hash of its text folded to 16 bits (XOR of the four
 * 16-bit quarters). Both halves compute it from these texts; the user interface compares its
 * values with what the core's checksum entries return.
 * Text layout: kind|namespace|object|name|async|args (name:type:default, comma separated)|result|error|doc
 */
#define VELKOR_GUI_BRIDGE_ITEMS(X) \
    X(func, ffi_accept_proposal, "func|velkor_gui_bridge||ffi_accept_proposal|sync|proposal_id:string:||FfiError|Accept a planner proposal") \
    X(func, ffi_bridge_connect, "func|velkor_gui_bridge||ffi_bridge_connect|sync|last_event_seq:u64:|string||Open the event connection and return the state snapshot") \
    X(func, ffi_bridge_next_event, "func|velkor_gui_bridge||ffi_bridge_next_event|sync||string||Next event of the connection as JSON text") \
    X(func, ffi_create_task, "func|velkor_gui_bridge||ffi_create_task|sync|user_id:string:,title:string:,estimated_minutes:optional<i32>:,priority:string:|string|FfiError|Create a planner task") \
    X(func, ffi_delete_pairing, "func|velkor_gui_bridge||ffi_delete_pairing|sync|client_id:string:|bool||Forget a paired client") \
    X(func, ffi_dispatch_rpc, "func|velkor_gui_bridge||ffi_dispatch_rpc|sync|req_json:string:|string||In-process JSON-RPC call") \
    X(func, ffi_export_audit_logs_json, "func|velkor_gui_bridge||ffi_export_audit_logs_json|sync|db_path:string:,output_path:string:|bool||Export the dispatch log as JSON") \
    X(func, ffi_generate_day_plan, "func|velkor_gui_bridge||ffi_generate_day_plan|sync|user_id:string:,day_iso:string:|string|FfiError|Generate a day plan proposal") \
    X(func, ffi_generate_pairing_qr_payload, "func|velkor_gui_bridge||ffi_generate_pairing_qr_payload|sync|port:u16:|string||New pairing QR payload") \
    X(func, ffi_get_paired_key_b64, "func|velkor_gui_bridge||ffi_get_paired_key_b64|sync|client_id:string:|string||Paired key in Base64") \
    X(func, ffi_get_schedule_day, "func|velkor_gui_bridge||ffi_get_schedule_day|sync|user_id:string:,day_iso:string:|string|FfiError|Planner day") \
    X(func, ffi_start_daemon_async, "func|velkor_gui_bridge||ffi_start_daemon_async|sync|port:u16:,db_path:string:|bool||Start the in-process daemon") \
    X(func, ffi_stop_daemon, "func|velkor_gui_bridge||ffi_stop_daemon|sync||bool||Stop the in-process daemon") \
    X(func, ffi_tail_audit_logs, "func|velkor_gui_bridge||ffi_tail_audit_logs|sync|db_path:string:,limit:u32:|string||Newest dispatch log rows") \
    X(func, get_pairing_payload_json, "func|velkor_gui_bridge||get_pairing_payload_json|sync|service:string:,port:u16:,pubkey_b64:string:,nonce_b64:string:|string||Assemble a pairing payload") \
    X(method_terminalhandle, clear_selection, "method|velkor_gui_bridge|TerminalHandle|clear_selection|sync|||FfiError|Remove the selection") \
    X(method_terminalhandle, copy_selection, "method|velkor_gui_bridge|TerminalHandle|copy_selection|sync||string|FfiError|Selected text") \
    X(method_terminalhandle, feed, "method|velkor_gui_bridge|TerminalHandle|feed|sync|bytes:bytes:|string|FfiError|Feed shell output") \
    X(method_terminalhandle, resize, "method|velkor_gui_bridge|TerminalHandle|resize|sync|rows:u32:,cols:u32:||FfiError|Resize the grid") \
    X(method_terminalhandle, screen_update, "method|velkor_gui_bridge|TerminalHandle|screen_update|sync|exit_code:optional<i32>:,posture:RedactionPosture:|TerminalScreenUpdate|FfiError|Screen update record") \
    X(method_terminalhandle, select_range, "method|velkor_gui_bridge|TerminalHandle|select_range|sync|anchor_row:u32:,anchor_col:u32:,head_row:u32:,head_col:u32:||FfiError|Set the selection") \
    X(method_terminalhandle, send_input, "method|velkor_gui_bridge|TerminalHandle|send_input|sync|_bytes:bytes:||FfiError|Input shown to the terminal") \
    X(method_terminalhandle, session_id, "method|velkor_gui_bridge|TerminalHandle|session_id|sync||string||Session id") \
    X(method_terminalhandle, snapshot, "method|velkor_gui_bridge|TerminalHandle|snapshot|sync||GridSnapshot|FfiError|Grid snapshot") \
    X(method_terminalhandle, subscribe_events, "method|velkor_gui_bridge|TerminalHandle|subscribe_events|sync||string|FfiError|Terminal event kinds") \
    X(method_velkorcontroller, check_vendor_health, "method|velkor_gui_bridge|VelkorController|check_vendor_health|sync|vendor_id:string:|bool||Vendor health") \
    X(method_velkorcontroller, list_vendors, "method|velkor_gui_bridge|VelkorController|list_vendors|sync||sequence<FfiVendorInfo>||Vendors with costs") \
    X(method_velkorcontroller, run_dispatch, "method|velkor_gui_bridge|VelkorController|run_dispatch|sync|vendor_id:string:,prompt:string:|string||Direct dispatch") \
    X(method_velkorcontroller, tail_audit_log, "method|velkor_gui_bridge|VelkorController|tail_audit_log|sync|limit:u32:|sequence<FfiAuditDispatch>||Dispatch log rows") \
    X(constructor_terminalhandle, new, "constructor|velkor_gui_bridge|TerminalHandle|new|sync||||New terminal handle") \
    X(constructor_velkorcontroller, new, "constructor|velkor_gui_bridge|VelkorController|new|sync||||New vendor controller")

uint16_t velkor_gui_bridge_checksum_func_ffi_accept_proposal(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_bridge_connect(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_bridge_next_event(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_create_task(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_delete_pairing(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_dispatch_rpc(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_export_audit_logs_json(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_generate_day_plan(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_generate_pairing_qr_payload(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_get_paired_key_b64(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_get_schedule_day(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_start_daemon_async(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_stop_daemon(void);
uint16_t velkor_gui_bridge_checksum_func_ffi_tail_audit_logs(void);
uint16_t velkor_gui_bridge_checksum_func_get_pairing_payload_json(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_clear_selection(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_copy_selection(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_feed(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_resize(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_screen_update(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_select_range(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_send_input(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_session_id(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_snapshot(void);
uint16_t velkor_gui_bridge_checksum_method_terminalhandle_subscribe_events(void);
uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_check_vendor_health(void);
uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_list_vendors(void);
uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_run_dispatch(void);
uint16_t velkor_gui_bridge_checksum_method_velkorcontroller_tail_audit_log(void);
uint16_t velkor_gui_bridge_checksum_constructor_terminalhandle_new(void);
uint16_t velkor_gui_bridge_checksum_constructor_velkorcontroller_new(void);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_GUI_BRIDGE_H */
