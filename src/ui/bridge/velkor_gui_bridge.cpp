/*
 * Carries the user interface's calls to the core's C entry points and brings the results back. A
 * call first passes ensureVerified, then its arguments are lowered into ByteBuffers, the entry
 * runs with a CallStatus, checkStatus turns a failure into an exception, and the result is lifted
 * and its buffer freed. Items that declare FfiError let exceptions reach the caller; the other
 * global functions and the controller's methods report them to a process-wide handler and return a
 * fallback. Records, events and errors share one big-endian byte form. Object handles own a core
 * pointer and pass a fresh clone to each method call.
 */
#include "velkor_gui_bridge.hpp"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <type_traits>
#include <string_view>
#include <utility>

namespace velkor::ui::bridge {

namespace {

// --- The interface description's checksums, computed here from the same texts as the core's ---

constexpr std::uint16_t descriptionChecksum(std::string_view text) noexcept {
    // A 64-bit FNV-1a hash: xor the byte in, then multiply, with unsigned wrap-around. The core's
    // checksum entries must give the same result for the same text, so a change here makes
    // verification fail at first use.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) {
        // The cast matters where char is signed: without it a byte above 0x7F would be
        // sign-extended and flip the upper 56 bits too.
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    // Folds the four 16-bit quarters together so that the high bits of the hash count as well; the
    // cast keeps the low 16 bits.
    return static_cast<std::uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

// Makes one named constant per described item, such as kText_func_ffi_create_task. The compared
// list refers to these names, so an entry that the description lacks does not compile.
#define VELKOR_ITEM_TEXT(kind, name, text) constexpr std::string_view kText_##kind##_##name = text;
VELKOR_GUI_BRIDGE_ITEMS(VELKOR_ITEM_TEXT)
#undef VELKOR_ITEM_TEXT

// The items compared at first use, in the order they are compared.
#define VELKOR_COMPARED_ITEMS(X)                                                                  \
    X(func, ffi_accept_proposal) X(func, ffi_bridge_connect) X(func, ffi_bridge_next_event)       \
    X(func, ffi_create_task) X(func, ffi_delete_pairing) X(func, ffi_dispatch_rpc)                \
    X(func, ffi_export_audit_logs_json) X(func, ffi_generate_day_plan)                            \
    X(func, ffi_generate_pairing_qr_payload) X(func, ffi_get_paired_key_b64)                      \
    X(func, ffi_get_schedule_day) X(func, ffi_start_daemon_async) X(func, ffi_stop_daemon)        \
    X(func, ffi_tail_audit_logs) X(func, get_pairing_payload_json)                                \
    X(method_terminalhandle, clear_selection) X(method_terminalhandle, copy_selection)            \
    X(method_terminalhandle, feed) X(method_terminalhandle, resize)                               \
    X(method_terminalhandle, select_range) X(method_terminalhandle, send_input)                   \
    X(method_terminalhandle, snapshot) X(method_terminalhandle, subscribe_events)                 \
    X(method_velkorcontroller, check_vendor_health) X(method_velkorcontroller, list_vendors)      \
    X(method_velkorcontroller, run_dispatch) X(method_velkorcontroller, tail_audit_log)           \
    X(constructor_terminalhandle, new) X(constructor_velkorcontroller, new)

#define VELKOR_EXPECTED(kind, name) descriptionChecksum(kText_##kind##_##name),
constexpr std::array<std::uint16_t, kComparedChecksums> kExpected = {VELKOR_COMPARED_ITEMS(VELKOR_EXPECTED)};
#undef VELKOR_EXPECTED

// For states that must not be survived: unlike an exception, this cannot be caught by callQuiet
// and turned into a fallback. The flush comes first because abort need not flush streams.
[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "velkor_gui_bridge: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// A function-local static exists from its first use, whatever the order of static initialisation
// elsewhere. The reference it returns may be read or assigned only while failureHandlerMutex is
// held.
std::function<void(const std::string&)>& failureHandler() {
    static std::function<void(const std::string&)> handler = [](const std::string& text) {
        std::fprintf(stderr, "velkor_gui_bridge: %s\n", text.c_str());
    };
    return handler;
}
std::mutex& failureHandlerMutex() {
    static std::mutex m;
    return m;
}

// Copies the handler under the lock and calls it after the lock is released. A handler may
// therefore call setBridgeFailureHandler itself, which would otherwise lock the same non-recursive
// mutex twice.
void reportFailure(const std::string& text) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(failureHandlerMutex());
        handler = failureHandler();
    }
    // Calling an empty std::function would throw, so setting an empty handler simply silences the
    // reports.
    if (handler) handler(text);
}

// Gives a buffer back to the core. It runs on cleanup paths and so reports nothing: if the release
// itself fails, the error's own buffer is released once and that second status is dropped. buf is
// a copy, so the caller's ByteBuffer still holds the old pointer and must not be used again.
void freeBuffer(ByteBuffer buf) noexcept {
    CallStatus status{};
    velkor_gui_bridge_buffer_free(buf, &status);
    if (status.code != 0 && status.error_buf.data != nullptr) {
        CallStatus ignored{};
        velkor_gui_bridge_buffer_free(status.error_buf, &ignored);
    }
}

// Copies the whole buffer as text, embedded zero bytes included, and leaves freeing it to the
// caller.
std::string bufferText(const ByteBuffer& buf) {
    if (buf.data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(buf.data), buf.len);
}

// The status check after a call of an item that declares FfiError (HasError) or none.
template <bool HasError>
void checkStatus(CallStatus& status) {
    // HasError decides what a declared error becomes: an FfiError with the core's message, or an
    // internal error for an item that should not produce one.
    switch (status.code) {
    case VELKOR_CALL_SUCCESS: return;
    case VELKOR_CALL_ERROR: {
        if constexpr (HasError) {
            // lift consumes error_buf whether it succeeds or throws, so the status is cleared to
            // keep the released pointer out of reach. If the bytes are malformed, lift's
            // BridgeInternalError leaves here in place of the FfiError.
            FfiError error = FfiConverterTypeFfiError::lift(status.error_buf);
            status.error_buf = ByteBuffer{};
            throw error;
        } else {
            // With no declared error type the bytes have no known layout, so they are released
            // unread.
            freeBuffer(status.error_buf);
            throw BridgeInternalError(BridgeInternalError::Kind::UnexpectedCallError);
        }
    }
    case VELKOR_CALL_UNEXPECTED_ERROR: {
        // The text has to be copied before its buffer is released. An empty one becomes "Core
        // panicked" in the exception.
        std::string message = bufferText(status.error_buf);
        freeBuffer(status.error_buf);
        throw BridgeInternalError(BridgeInternalError::Kind::CorePanic, std::move(message));
    }
    case VELKOR_CALL_CANCELLED: fatal("Cancellation not supported yet");
    default: throw BridgeInternalError(BridgeInternalError::Kind::UnexpectedCallStatusCode);
    }
}

// Calls `entry(args..., &status)` after the verification and checks the status.
template <bool HasError, typename F>
auto call(F&& entry) {
    // Verification precedes the entry, so no item runs in a core whose interface differs.
    // Arguments are lowered before this point, and that uses the core as well, so lowerArgs, feed
    // and sendInput verify on their own first.
    ensureVerified();
    CallStatus status{};
    // A void result cannot be held in a variable while the status is checked, hence two branches.
    // In the other one the result is handed on only after checkStatus has returned, so a failed
    // call's return value is never lifted.
    if constexpr (std::is_void_v<decltype(entry(&status))>) {
        entry(&status);
        checkStatus<HasError>(status);
    } else {
        auto result = entry(&status);
        checkStatus<HasError>(status);
        return result;
    }
}

// A call of an item without a declared error: the empty value when the core fails.
template <typename T, typename F>
T callQuiet(F&& body, T fallback) {
    // Catches what lowering, cloning, calling and lifting throw, as long as they all run inside
    // body. The caller sees only the fallback; the reason goes to the failure handler. A failed
    // verification is not caught, because it aborts.
    try {
        return body();
    } catch (const std::exception& e) {
        reportFailure(e.what());
        return fallback;
    }
}

// Lifts a buffer that holds a count followed by that many elements, and frees it exactly once on
// either path.
template <typename T, typename Conv>
std::vector<T> liftSequence(ByteBuffer buf) {
    std::vector<T> out;
    try {
        Reader r(buf.data, buf.len);
        // An element takes at least one byte, so a count above the number of bytes left is
        // refused. This bounds the reserve below: with 10 bytes left, a count of 11 throws.
        const std::size_t n = r.readCount(1);
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(Conv::read(r));
        r.finish();
    } catch (...) {
        // Catches everything, allocation failures included, since the buffer must go back to the
        // core in each case; the bare throw keeps the exception's type.
        freeBuffer(buf);
        throw;
    }
    freeBuffer(buf);
    return out;
}

// Lifts one value that must fill the buffer exactly. It takes ownership of buf and frees it on
// success as well as on failure, so callers never free what they passed to lift.
template <typename T, typename Conv>
T liftWith(ByteBuffer buf) {
    try {
        Reader r(buf.data, buf.len);
        T value = Conv::read(r);
        // Leftover bytes mean that the two sides disagree about the layout, even if every field
        // could be read.
        r.finish();
        freeBuffer(buf);
        return value;
    } catch (...) {
        freeBuffer(buf);
        throw;
    }
}

// The core's objects: created, cloned for each method call (the call consumes the clone) and freed.
void* newObject(void* (*construct)(CallStatus*)) {
    // A successful status alone is not enough: a null pointer here would look like a moved-from
    // handle later on.
    void* pointer = call<false>(construct);
    if (pointer == nullptr) throw BridgeInternalError(BridgeInternalError::Kind::UnexpectedNullPointer);
    return pointer;
}

void* cloneObject(void* pointer, void* (*clone)(void*, CallStatus*)) {
    // A null pointer belongs to a moved-from handle or one made with NoPointer. Using it raises an
    // exception here instead of passing null to the core.
    if (pointer == nullptr) throw BridgeInternalError(BridgeInternalError::Kind::UnexpectedNullPointer);
    return call<false>([&](CallStatus* s) { return clone(pointer, s); });
}

// Used by destructors and move assignments, so it must not throw: it bypasses call and checkStatus
// and drops a failure after freeing its message. A null pointer is a no-op.
void freeObject(void* pointer, void (*release)(void*, CallStatus*)) noexcept {
    if (pointer == nullptr) return;
    CallStatus status{};
    release(pointer, &status);
    if (status.code != 0) freeBuffer(status.error_buf);
}

// Hands len bytes to the core and returns a buffer that the core must release. Callers such as
// lowerBytes pass the storage of a local Writer that is gone once they return.
ByteBuffer fromBytes(const std::uint8_t* data, std::size_t len) {
    // The length crosses as a signed 32-bit number. 2147483648 bytes would turn negative in the
    // cast below, so the check has to come first.
    if (len > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("value longer than the bridge can carry");
    CallStatus status{};
    ByteBuffer buf = velkor_gui_bridge_buffer_from_bytes(BorrowedBytes{static_cast<std::int32_t>(len), data}, &status);
    checkStatus<false>(status);
    return buf;
}

}  // namespace

// --- Errors --------------------------------------------------------------------------------------

std::string FfiError::description() const {
    // Quotes the message, putting a backslash before quotes and backslashes; other characters,
    // line breaks included, stay as they are.
    std::string quoted = "\"";
    for (const char c : message_) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return "FfiError.message(" + quoted + ")";
}

namespace {
std::string internalDescription(BridgeInternalError::Kind kind, std::string panic) {
    using K = BridgeInternalError::Kind;
    // Only CorePanic uses the panic text. There is no default, so a compiler can warn about a Kind
    // without a text; the last return serves values outside the enumeration.
    switch (kind) {
    case K::CorePanic: return panic.empty() ? "Core panicked" : panic;
    case K::BufferOverflow: return "Reading the requested value would read past the end of the buffer";
    case K::IncompleteData: return "The buffer still has data after lifting its containing value";
    case K::UnexpectedOptionalTag: return "Unexpected optional tag; should be 0 or 1";
    case K::UnexpectedEnumCase: return "Raw enum value doesn't match any cases";
    case K::UnexpectedNullPointer: return "Raw pointer value was null";
    case K::UnexpectedCallStatusCode: return "Unexpected call status code";
    case K::UnexpectedCallError: return "CALL_ERROR but no errorClass specified";
    case K::UnexpectedStaleHandle: return "The object in the handle map has been dropped already";
    }
    return "bridge error";
}
}  // namespace

// The text goes to what(), while the kind is kept so that callers can tell the cases apart without
// comparing strings.
BridgeInternalError::BridgeInternalError(Kind kind, std::string panic_message)
    : std::runtime_error(internalDescription(kind, std::move(panic_message))), kind_(kind) {}

// --- Reader / Writer -----------------------------------------------------------------------------

const std::uint8_t* Reader::take(std::size_t n) {
    // Every read goes through this check. pos_ never exceeds len_, so the subtraction cannot wrap,
    // whereas pos_ + n could for a huge n. The returned pointer refers to the lifted buffer itself
    // and is valid only until that is freed.
    if (n > len_ - pos_) throw BridgeInternalError(BridgeInternalError::Kind::BufferOverflow);
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}
std::uint8_t Reader::readU8() { return *take(1); }
// Most significant byte first: 00 00 01 02 reads as 258.
std::uint32_t Reader::readU32() {
    const auto* p = take(4);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t Reader::readU64() {
    // The high half is read in its own statement because the operands of | have no fixed order of
    // evaluation; in one expression the halves could be swapped.
    const std::uint64_t hi = readU32();
    return (hi << 32) | readU32();
}
// Reinterprets the bits without converting the number, so negative zero and infinities survive the
// trip.
double Reader::readF64() { return std::bit_cast<double>(readU64()); }
std::string Reader::readText() {
    const std::int32_t n = readI32();
    // A negative length is refused before the cast to an unsigned size would turn it into a huge
    // one.
    if (n < 0) throw BridgeInternalError(BridgeInternalError::Kind::BufferOverflow);
    const auto* p = take(static_cast<std::size_t>(n));
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}
void Reader::readTextInto(std::string& out) {
    const std::int32_t n = readI32();
    if (n < 0) throw BridgeInternalError(BridgeInternalError::Kind::BufferOverflow);
    const auto* p = take(static_cast<std::size_t>(n));
    // assign copies into the string already in the record and can reuse its storage; the copy also
    // lets the buffer be freed after lifting.
    out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool Reader::readTag() {
    const std::uint8_t t = readU8();
    // Only 0 and 1 are tags. Another value suggests that reading has lost its place, so it is not
    // taken as "present".
    if (t > 1) throw BridgeInternalError(BridgeInternalError::Kind::UnexpectedOptionalTag);
    return t == 1;
}
std::size_t Reader::readCount(std::size_t min_size) {
    const std::int32_t n = readI32();
    // min_size must not be zero. Dividing the remaining bytes avoids the overflow that n *
    // min_size could have: with 40 bytes left and elements of at least 13, a count of 3 passes and
    // 4 throws. Passing does not prove that the elements fit, since they may be longer; take still
    // checks each read.
    if (n < 0 || static_cast<std::size_t>(n) > remaining() / min_size)
        throw BridgeInternalError(BridgeInternalError::Kind::BufferOverflow);
    return static_cast<std::size_t>(n);
}

void Reader::finish() const {
    if (pos_ != len_) throw BridgeInternalError(BridgeInternalError::Kind::IncompleteData);
}

// The mirror of readU32: 258 is written as 00 00 01 02.
void Writer::writeU32(std::uint32_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v >> 24));
    bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes.push_back(static_cast<std::uint8_t>(v));
}
void Writer::writeU64(std::uint64_t v) {
    // High half first, in the order readU64 expects.
    writeU32(static_cast<std::uint32_t>(v >> 32));
    writeU32(static_cast<std::uint32_t>(v));
}
void Writer::writeF64(double v) { writeU64(std::bit_cast<std::uint64_t>(v)); }
void Writer::writeCount(std::size_t n) {
    // Counts are signed 32-bit on the wire, so a larger size throws instead of being cut off.
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("value longer than the bridge can carry");
    writeI32(static_cast<std::int32_t>(n));
}
void Writer::writeText(const std::string& s) {
    // The count is in bytes, not characters. Text inside a larger value needs it to find its end;
    // text that is a whole argument goes through lowerText without one.
    writeCount(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
}

// --- Converters ----------------------------------------------------------------------------------

#define VELKOR_LIFT_LOWER(Name, Type)                                                             \
    Type FfiConverterType##Name::lift(ByteBuffer buf) { return liftWith<Type, FfiConverterType##Name>(buf); } \
    ByteBuffer FfiConverterType##Name::lower(const Type& v) {                                     \
        Writer w;                                                                                 \
        write(v, w);                                                                              \
        return fromBytes(w.bytes.data(), w.bytes.size());                                         \
    }

namespace {

// The serial form of the description's records, field by field: read in place (a sequence's
// elements are read into the storage it made for them), written in order.
template <typename R>
concept Record = requires(R& r) { R::fields(r, [](auto&) {}); };

// The fewest bytes a value of the type takes: what a sequence's count is checked against before
// anything is allocated for it.
template <typename T>
struct MinSize;
template <> struct MinSize<bool> { static constexpr std::size_t value = 1; };
template <> struct MinSize<std::uint8_t> { static constexpr std::size_t value = 1; };
template <> struct MinSize<std::uint32_t> { static constexpr std::size_t value = 4; };
template <> struct MinSize<std::int32_t> { static constexpr std::size_t value = 4; };
template <> struct MinSize<std::uint64_t> { static constexpr std::size_t value = 8; };
template <> struct MinSize<double> { static constexpr std::size_t value = 8; };
// Strings and sequences may be empty and then consist of their four-byte count alone; an absent
// optional is just its tag byte.
template <> struct MinSize<std::string> { static constexpr std::size_t value = 4; };
template <typename T> struct MinSize<std::optional<T>> { static constexpr std::size_t value = 1; };
template <typename T> struct MinSize<std::vector<T>> { static constexpr std::size_t value = 4; };
// A record's fewest bytes are its fields' sum, taken at run time on first use: its probe holds
// strings, which not every compiler builds in a constant expression.
template <typename T>
std::size_t minSizeOf();
template <Record R>
struct MinSize<R> {
    static std::size_t sum() {
        std::size_t total = 0;
        // The probe only supplies the fields' types to the visitor; its values do not matter. A
        // record with a sequence, a bool and a 64-bit number adds up to 4 + 1 + 8 = 13 bytes.
        R probe;
        // Inside the visitor decltype(f) is a reference, while MinSize is specialised for plain
        // types, so the reference and const are stripped.
        R::fields(probe, [&](auto& f) { total += minSizeOf<std::remove_cvref_t<decltype(f)>>(); });
        return total;
    }
};
template <typename T>
std::size_t minSizeOf() {
    if constexpr (Record<T>) {
        // Each record type computes its sum once; initialisation of a local static is thread-safe,
        // so concurrent first lifts need no lock.
        static const std::size_t size = MinSize<T>::sum();
        return size;
    } else {
        return MinSize<T>::value;
    }
}

// Overload resolution picks the reader for a field by its type. The parameter is a non-const
// reference, so a field of a type without an overload fails to compile instead of being converted.
void readInto(Reader& r, bool& v) { v = r.readBool(); }
void readInto(Reader& r, std::uint8_t& v) { v = r.readU8(); }
void readInto(Reader& r, std::uint32_t& v) { v = r.readU32(); }
[[maybe_unused]] void readInto(Reader& r, std::int32_t& v) { v = r.readI32(); }  // (no record the interface reads has one yet)
void readInto(Reader& r, std::uint64_t& v) { v = r.readU64(); }
void readInto(Reader& r, double& v) { v = r.readF64(); }
void readInto(Reader& r, std::string& v) { r.readTextInto(v); }
// Declared ahead so that the optional and sequence overloads can call it for elements that are
// records.
template <Record R>
void readInto(Reader& r, R& v);
template <typename T>
void readInto(Reader& r, std::optional<T>& v) {
    if (!r.readTag()) {
        v.reset();
        return;
    }
    // emplace builds a default value inside the optional and fills it there. If reading throws,
    // the half-filled record is discarded by the unwinding lift.
    readInto(r, v.emplace());
}
template <typename T>
void readInto(Reader& r, std::vector<T>& v) {
    // The count is checked against the element's smallest size before resize allocates. The
    // elements start out default-built and are then filled in order, without moving them
    // afterwards.
    v.resize(r.readCount(minSizeOf<T>()));
    for (T& e : v) readInto(r, e);
}
template <Record R>
void readInto(Reader& r, R& v) {
    // The order in which fields visits the members is the byte format. Reading, writing and the
    // size sum share that one list, so they cannot drift apart, but reordering it changes what is
    // exchanged with the core.
    R::fields(v, [&](auto& f) { readInto(r, f); });
}

void writeValue(Writer& w, bool v) { w.writeBool(v); }
void writeValue(Writer& w, std::uint8_t v) { w.writeU8(v); }
void writeValue(Writer& w, std::uint32_t v) { w.writeU32(v); }
[[maybe_unused]] void writeValue(Writer& w, std::int32_t v) { w.writeI32(v); }
void writeValue(Writer& w, std::uint64_t v) { w.writeU64(v); }
void writeValue(Writer& w, double v) { w.writeF64(v); }
void writeValue(Writer& w, const std::string& v) { w.writeText(v); }
// Declared ahead for the same reason as the record reader above.
template <Record R>
void writeValue(Writer& w, const R& v);
template <typename T>
void writeValue(Writer& w, const std::optional<T>& v) {
    // An absent value is the single byte 0; a present one is 1 followed by the value.
    w.writeU8(v ? 1 : 0);
    if (v) writeValue(w, *v);
}
template <typename T>
void writeValue(Writer& w, const std::vector<T>& v) {
    w.writeCount(v.size());
    for (const T& e : v) writeValue(w, e);
}
template <Record R>
void writeValue(Writer& w, const R& v) {
    R::fields(v, [&](const auto& f) { writeValue(w, f); });
}

}  // namespace

// Defines read, write, lift and lower for a record that can be default-constructed and has a
// fields list. Nested records are handled by readInto and writeValue directly, so a grid's cells
// do not pass through the cell converter.
#define VELKOR_RECORD_CONVERTER(Name)                                                             \
    Name FfiConverterType##Name::read(Reader& r) {                                               \
        Name v;                                                                                  \
        readInto(r, v);                                                                          \
        return v;                                                                                \
    }                                                                                            \
    void FfiConverterType##Name::write(const Name& v, Writer& w) { writeValue(w, v); }           \
    VELKOR_LIFT_LOWER(Name, Name)
VELKOR_RECORD_CONVERTER(CellSnapshot)
VELKOR_RECORD_CONVERTER(RowSnapshot)
VELKOR_RECORD_CONVERTER(SelectionRange)
VELKOR_RECORD_CONVERTER(GridSnapshot)
VELKOR_RECORD_CONVERTER(FfiVendorInfo)
VELKOR_RECORD_CONVERTER(FfiAuditDispatch)
#undef VELKOR_RECORD_CONVERTER

TerminalEvent FfiConverterTypeTerminalEvent::read(Reader& r) {
    // Cases are numbered from 1, and the number decides which payload follows. 00 00 00 03 01 FF
    // FF FF FF reads as Exited with code -1; with tag 0 the event ends there and exitCode stays
    // empty.
    switch (r.readI32()) {
    case 1: return CwdChanged{r.readText()};
    case 2: return BackgroundReady{r.readText()};
    case 3: {
        Exited e;
        if (r.readTag()) e.exitCode = r.readI32();
        return e;
    }
    default: throw BridgeInternalError(BridgeInternalError::Kind::UnexpectedEnumCase);
    }
}
// The case numbers must agree with those in read. The last branch assumes Exited: std::get would
// throw std::bad_variant_access for another alternative, so a new event needs a branch before it.
void FfiConverterTypeTerminalEvent::write(const TerminalEvent& e, Writer& w) {
    if (const auto* c = std::get_if<CwdChanged>(&e)) {
        w.writeI32(1);
        w.writeText(c->cwd);
    } else if (const auto* b = std::get_if<BackgroundReady>(&e)) {
        w.writeI32(2);
        w.writeText(b->path);
    } else {
        const auto& x = std::get<Exited>(e);
        w.writeI32(3);
        w.writeU8(x.exitCode ? 1 : 0);
        if (x.exitCode) w.writeI32(*x.exitCode);
    }
}
VELKOR_LIFT_LOWER(TerminalEvent, TerminalEvent)

FfiError FfiConverterTypeFfiError::read(Reader& r) {
    // The error type has a single case, number 1, whose payload is the message.
    if (r.readI32() != 1) throw BridgeInternalError(BridgeInternalError::Kind::UnexpectedEnumCase);
    return FfiError(r.readText());
}
void FfiConverterTypeFfiError::write(const FfiError& e, Writer& w) {
    w.writeI32(1);
    w.writeText(e.message());
}
VELKOR_LIFT_LOWER(FfiError, FfiError)
#undef VELKOR_LIFT_LOWER

// --- Lowering helpers ----------------------------------------------------------------------------

ByteBuffer lowerText(const std::string& text) {
    // Lowers the bytes without a count, because the buffer's own length marks the end. liftText is
    // its counterpart.
    return fromBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Unlike text, raw bytes carry their count in front: {'l', 's'} becomes 00 00 00 02 6C 73. A null
// data pointer is fine when len is 0, as the inserted range is then empty.
ByteBuffer lowerBytes(const std::uint8_t* data, std::size_t len) {
    Writer w;
    w.writeCount(len);
    w.bytes.insert(w.bytes.end(), data, data + len);
    return fromBytes(w.bytes.data(), w.bytes.size());
}

// One byte for an absent value, five for a present one; zero minutes and no minutes therefore stay
// different.
ByteBuffer lowerOptionalI32(const std::optional<std::int32_t>& value) {
    Writer w;
    w.writeU8(value ? 1 : 0);
    if (value) w.writeI32(*value);
    return fromBytes(w.bytes.data(), w.bytes.size());
}

std::string liftText(ByteBuffer buf) {
    // The copy must come before the release. The caller gives up buf here.
    std::string text = bufferText(buf);
    freeBuffer(buf);
    return text;
}

namespace {

// lowerArgs chooses the byte form through these overloads, so a new kind of argument needs one
// here. Plain numbers such as ports and limits are passed to the entries directly.
ByteBuffer lowerArg(const std::string& text) { return lowerText(text); }
ByteBuffer lowerArg(const std::optional<std::int32_t>& value) { return lowerOptionalI32(value); }

void freeAll(std::span<ByteBuffer> buffers) noexcept {
    for (ByteBuffer& b : buffers) freeBuffer(b);
}

// Lowers a call's arguments, after the verification every call starts with. The buffers belong
// to the core once passed to an entry; until then a failure frees those already lowered.
template <typename... Args>
std::array<ByteBuffer, sizeof...(Args)> lowerArgs(const Args&... args) {
    // Needed before the first lowerArg, since making a buffer already calls into the core.
    ensureVerified();
    std::array<ByteBuffer, sizeof...(Args)> out{};
    // Counts the buffers that exist. The comma fold runs from left to right and raises done only
    // after a buffer has been stored, so if the third of four arguments throws, done is 2 and just
    // the first two are freed.
    std::size_t done = 0;
    try {
        ((out[done] = lowerArg(args), ++done), ...);
    } catch (...) {
        freeAll(std::span(out).first(done));
        throw;
    }
    return out;
}

// The handle clone a method call consumes, taken after its arguments were lowered.
template <std::size_t N, typename Clone>
void* cloneFor(std::array<ByteBuffer, N>& args, Clone&& clone) {
    // Taking the clone last means that only buffers have to be undone if it fails. With a
    // moved-from handle, for example, cloneObject throws and the lowered arguments are freed here.
    try {
        return clone();
    } catch (...) {
        freeAll(args);
        throw;
    }
}

}  // namespace

// --- Verification --------------------------------------------------------------------------------

const CoreEntries& linkedCore() {
#define VELKOR_ENTRY(kind, name) &velkor_gui_bridge_checksum_##kind##_##name,
    // Built from the same list as kExpected, so position i means the same item in both tables.
    // Changing the list changes both together, but its length must stay in step with
    // kComparedChecksums.
    static const CoreEntries entries{&velkor_gui_bridge_contract_version, {VELKOR_COMPARED_ITEMS(VELKOR_ENTRY)}};
#undef VELKOR_ENTRY
    return entries;
}

// Lets a caller build a CoreEntries whose answers match or deliberately differ, as the tests do.
const std::array<std::uint16_t, kComparedChecksums>& expectedChecksums() { return kExpected; }

// Returns at the first difference and asks for no checksum when the version already differs. It
// only reports the result; requireVerified decides what follows.
VerificationResult verify(const CoreEntries& core) {
    if (core.contractVersion() != VELKOR_GUI_BRIDGE_CONTRACT_VERSION) return VerificationResult::ContractVersionMismatch;
    for (std::size_t i = 0; i < kComparedChecksums; ++i)
        if (core.checksums[i]() != kExpected[i]) return VerificationResult::ApiChecksumMismatch;
    return VerificationResult::Ok;
}

// Returns only for Ok. fatal does not return, which is why the cases need no break.
void requireVerified(VerificationResult result) {
    switch (result) {
    case VerificationResult::Ok: return;
    case VerificationResult::ContractVersionMismatch:
        fatal("bridge contract version mismatch: try cleaning and rebuilding your project");
    case VerificationResult::ApiChecksumMismatch:
        fatal("bridge API checksum mismatch: try cleaning and rebuilding your project");
    }
}

void ensureVerified() {
    static const VerificationResult result = verify(linkedCore());  // once; racing callers wait
    requireVerified(result);
}

// Replaces the handler for the whole process. A report that copied the previous handler just
// before may still run it after this returns, so whatever that handler captured has to live on for
// a while.
void setBridgeFailureHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(failureHandlerMutex());
    failureHandler() = std::move(handler);
}

// --- Global functions ----------------------------------------------------------------------------

bool ffiStartDaemonAsync(std::uint16_t port, const std::string& dbPath) {
    // Lowering happens inside the body, so its failures lead to the fallback too. false can mean
    // the core's own answer or a failed call; only the failure handler tells them apart.
    return callQuiet<bool>(
        [&] {
            const auto args = lowerArgs(dbPath);
            return call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_start_daemon_async(port, args[0], s); }) != 0;
        },
        false);
}

bool ffiStopDaemon() {
    // With nothing to lower, the verification inside call is the only one needed.
    return callQuiet<bool>([&] { return call<false>([](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_stop_daemon(s); }) != 0; },
                           false);
}

std::string ffiBridgeConnect(std::uint64_t lastEventSeq) {
    return callQuiet<std::string>(
        [&] {
            return liftText(call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_bridge_connect(lastEventSeq, s); }));
        },
        "");
}

std::string ffiBridgeNextEvent() {
    // A failed call yields an event of kind BridgeDown instead of an empty string, so a caller
    // that reads events still gets well-formed JSON.
    return callQuiet<std::string>(
        [&] { return liftText(call<false>([](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_bridge_next_event(s); })); },
        R"({"kind":"BridgeDown","reason":"daemon connection closed"})");
}

std::string ffiDispatchRpc(const std::string& reqJson) {
    return callQuiet<std::string>(
        [&] {
            const auto args = lowerArgs(reqJson);
            return liftText(call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_dispatch_rpc(args[0], s); }));
        },
        "");
}

std::string ffiGeneratePairingQrPayload(std::uint16_t port) {
    return callQuiet<std::string>(
        [&] {
            return liftText(
                call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_generate_pairing_qr_payload(port, s); }));
        },
        "");
}

std::string ffiTailAuditLogs(const std::string& dbPath, std::uint32_t limit) {
    // The fallback is an empty JSON array, so to the caller a failed call looks like a log without
    // entries.
    return callQuiet<std::string>(
        [&] {
            const auto args = lowerArgs(dbPath);
            return liftText(call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_tail_audit_logs(args[0], limit, s); }));
        },
        "[]");
}

bool ffiExportAuditLogsJson(const std::string& dbPath, const std::string& outputPath) {
    return callQuiet<bool>(
        [&] {
            const auto args = lowerArgs(dbPath, outputPath);
            return call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_export_audit_logs_json(args[0], args[1], s); }) != 0;
        },
        false);
}

void ffiAcceptProposal(const std::string& proposalId) {
    // No callQuiet here: the item declares an error, so FfiError and internal errors alike reach
    // the caller, who has to handle them.
    const auto args = lowerArgs(proposalId);
    call<true>([&](CallStatus* s) { velkor_gui_bridge_fn_func_ffi_accept_proposal(args[0], s); });
}

std::string ffiCreateTask(const std::string& userId, const std::string& title,
                          std::optional<std::int32_t> estimatedMinutes, const std::string& priority) {
    // The buffers keep the order of these arguments, and the indexes below rely on it. A missing
    // estimate is still sent, as a buffer with the single byte 0.
    const auto args = lowerArgs(userId, title, estimatedMinutes, priority);
    return liftText(call<true>(
        [&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_create_task(args[0], args[1], args[2], args[3], s); }));
}

bool ffiDeletePairing(const std::string& clientId) {
    return callQuiet<bool>(
        [&] {
            const auto args = lowerArgs(clientId);
            return call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_delete_pairing(args[0], s); }) != 0;
        },
        false);
}

std::string ffiGenerateDayPlan(const std::string& userId, const std::string& dayIso) {
    // A day the core rejects comes back as an FfiError with its message, for instance one that
    // starts with "Invalid date format: ".
    const auto args = lowerArgs(userId, dayIso);
    return liftText(call<true>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_generate_day_plan(args[0], args[1], s); }));
}

std::string ffiGetPairedKeyB64(const std::string& clientId) {
    return callQuiet<std::string>(
        [&] {
            const auto args = lowerArgs(clientId);
            ByteBuffer key = call<false>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_get_paired_key_b64(args[0], s); });
            return liftText(key);  // the core wipes the buffer when it is freed
        },
        "");
}

std::string ffiGetScheduleDay(const std::string& userId, const std::string& dayIso) {
    const auto args = lowerArgs(userId, dayIso);
    return liftText(call<true>([&](CallStatus* s) { return velkor_gui_bridge_fn_func_ffi_get_schedule_day(args[0], args[1], s); }));
}

std::string getPairingPayloadJson(const std::string& service, std::uint16_t port, const std::string& pubkeyB64,
                                  const std::string& nonceB64) {
    return callQuiet<std::string>(
        [&] {
            // The port is not lowered and sits between the first and second buffer in the call, so
            // the indexes in args do not follow the parameter positions.
            const auto args = lowerArgs(service, pubkeyB64, nonceB64);
            return liftText(call<false>([&](CallStatus* s) {
                return velkor_gui_bridge_fn_func_get_pairing_payload_json(args[0], port, args[1], args[2], s);
            }));
        },
        "");
}

// --- TerminalHandle ------------------------------------------------------------------------------

TerminalHandle::TerminalHandle() : pointer_(newObject(velkor_gui_bridge_fn_constructor_terminalhandle_new)) {}

TerminalHandle::~TerminalHandle() { freeObject(pointer_, velkor_gui_bridge_fn_free_terminalhandle); }

TerminalHandle& TerminalHandle::operator=(TerminalHandle&& other) noexcept {
    // Without this test a self-assignment would free the object and then store the freed pointer
    // again.
    if (this != &other) {
        freeObject(pointer_, velkor_gui_bridge_fn_free_terminalhandle);
        pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
}

void* TerminalHandle::cloneHandle() const { return cloneObject(pointer_, velkor_gui_bridge_fn_clone_terminalhandle); }

void TerminalHandle::clearSelection() {
    // The clone is made while the entry's arguments are evaluated and has a status of its own. If
    // it throws, the entry does not run, and as no buffer is waiting nothing has to be undone.
    call<true>([&](CallStatus* s) { velkor_gui_bridge_fn_method_terminalhandle_clear_selection(cloneHandle(), s); });
}

std::string TerminalHandle::copySelection() {
    return liftText(
        call<true>([&](CallStatus* s) { return velkor_gui_bridge_fn_method_terminalhandle_copy_selection(cloneHandle(), s); }));
}

// An empty vector may have a null data pointer, which lowerBytes accepts with length 0.
std::string TerminalHandle::feed(const std::vector<std::uint8_t>& bytes) { return feed(bytes.data(), bytes.size()); }

std::string TerminalHandle::feed(const std::uint8_t* data, std::size_t len) {
    // lowerBytes does not verify by itself, and this path does not go through lowerArgs, which
    // would.
    ensureVerified();
    std::array<ByteBuffer, 1> args{lowerBytes(data, len)};
    // Cloned before the call, unlike in the methods without buffers: a throw inside the call's
    // lambda would leave args[0] unreleased. Once the entry runs, both the clone and the buffer
    // belong to the core, even if it reports an error.
    void* self = cloneFor(args, [&] { return cloneHandle(); });
    return liftText(call<true>([&](CallStatus* s) { return velkor_gui_bridge_fn_method_terminalhandle_feed(self, args[0], s); }));
}

void TerminalHandle::resize(std::uint32_t rows, std::uint32_t cols) {
    call<true>([&](CallStatus* s) { velkor_gui_bridge_fn_method_terminalhandle_resize(cloneHandle(), rows, cols, s); });
}

void TerminalHandle::selectRange(std::uint32_t anchorRow, std::uint32_t anchorCol, std::uint32_t headRow,
                                 std::uint32_t headCol) {
    // The anchor goes first, then the head, each as row and column; all four are plain numbers and
    // need no buffer.
    call<true>([&](CallStatus* s) {
        velkor_gui_bridge_fn_method_terminalhandle_select_range(cloneHandle(), anchorRow, anchorCol, headRow, headCol, s);
    });
}

void TerminalHandle::sendInput(const std::vector<std::uint8_t>& bytes) {
    ensureVerified();
    std::array<ByteBuffer, 1> args{lowerBytes(bytes.data(), bytes.size())};
    // Same order as in feed: verify, lower, clone, call.
    void* self = cloneFor(args, [&] { return cloneHandle(); });
    call<true>([&](CallStatus* s) { velkor_gui_bridge_fn_method_terminalhandle_send_input(self, args[0], s); });
}

GridSnapshot TerminalHandle::snapshot() {
    // The snapshot is a full copy that owns its strings, so feeding the terminal later does not
    // change it.
    return FfiConverterTypeGridSnapshot::lift(
        call<true>([&](CallStatus* s) { return velkor_gui_bridge_fn_method_terminalhandle_snapshot(cloneHandle(), s); }));
}

std::string TerminalHandle::subscribeEvents() {
    return liftText(call<true>(
        [&](CallStatus* s) { return velkor_gui_bridge_fn_method_terminalhandle_subscribe_events(cloneHandle(), s); }));
}

// --- VelkorController ----------------------------------------------------------------------------

VelkorController::VelkorController() : pointer_(newObject(velkor_gui_bridge_fn_constructor_velkorcontroller_new)) {}

VelkorController::~VelkorController() { freeObject(pointer_, velkor_gui_bridge_fn_free_velkorcontroller); }

VelkorController& VelkorController::operator=(VelkorController&& other) noexcept {
    // Guards against freeing the object that is about to be taken over, as in TerminalHandle.
    if (this != &other) {
        freeObject(pointer_, velkor_gui_bridge_fn_free_velkorcontroller);
        pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
}

// Throws for a moved-from controller. The methods below call it inside callQuiet, so there the
// result is a report and the fallback, whereas TerminalHandle's methods let the exception out.
void* VelkorController::cloneHandle() const { return cloneObject(pointer_, velkor_gui_bridge_fn_clone_velkorcontroller); }

bool VelkorController::checkVendorHealth(const std::string& vendorId) {
    return callQuiet<bool>(
        [&] {
            // Not const, because cloneFor takes the array by mutable reference to free the buffers
            // on failure.
            auto args = lowerArgs(vendorId);
            void* self = cloneFor(args, [&] { return cloneHandle(); });
            return call<false>([&](CallStatus* s) {
                       return velkor_gui_bridge_fn_method_velkorcontroller_check_vendor_health(self, args[0], s);
                   }) != 0;
        },
        false);
}

std::vector<FfiVendorInfo> VelkorController::listVendors() {
    return callQuiet<std::vector<FfiVendorInfo>>(
        [&] {
            // The list is lifted all or nothing: one malformed element discards the elements
            // before it, and the caller gets an empty vector.
            return liftSequence<FfiVendorInfo, FfiConverterTypeFfiVendorInfo>(call<false>(
                [&](CallStatus* s) { return velkor_gui_bridge_fn_method_velkorcontroller_list_vendors(cloneHandle(), s); }));
        },
        {});
}

std::string VelkorController::runDispatch(const std::string& vendorId, const std::string& prompt) {
    return callQuiet<std::string>(
        [&] {
            auto args = lowerArgs(vendorId, prompt);
            void* self = cloneFor(args, [&] { return cloneHandle(); });
            return liftText(call<false>([&](CallStatus* s) {
                return velkor_gui_bridge_fn_method_velkorcontroller_run_dispatch(self, args[0], args[1], s);
            }));
        },
        "");
}

std::vector<FfiAuditDispatch> VelkorController::tailAuditLog(std::uint32_t limit) {
    return callQuiet<std::vector<FfiAuditDispatch>>(
        [&] {
            // No buffer is lowered, so the clone can be taken within the call; limit is handed to
            // the core unchanged.
            return liftSequence<FfiAuditDispatch, FfiConverterTypeFfiAuditDispatch>(call<false>([&](CallStatus* s) {
                return velkor_gui_bridge_fn_method_velkorcontroller_tail_audit_log(cloneHandle(), limit, s);
            }));
        },
        {});
}

}  // namespace velkor::ui::bridge
