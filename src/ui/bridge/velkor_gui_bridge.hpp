#pragma once
// The user interface's wrappers of the core's C interface (velkor_gui_bridge.h): value types,
// converters, the status check of every call, the one-time check that the linked core was built
// from the same interface description, and RAII classes for the core's objects. Nothing else of
// the user interface touches a byte buffer, a handle or a call status.

#include "velkor_gui_bridge.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace velkor::ui::bridge {

// --- Value types ---------------------------------------------------------------------------------

// The description's field types (velkor_gui_bridge.h, VELKOR_GUI_BRIDGE_FIELDS_*).
namespace field {
using t_bool = bool;
using t_u8 = std::uint8_t;
using t_u32 = std::uint32_t;
using t_i32 = std::int32_t;
using t_u64 = std::uint64_t;
using t_f64 = double;
using t_text = std::string;
using t_optional_text = std::optional<std::string>;
using t_optional_i32 = std::optional<std::int32_t>;
}  // namespace field

// The records, made from the interface's description: their members under the interface's names,
// and fields(self, visit), which visits each in serial order.
#define VELKOR_UI_BRIDGE_MEMBER(core, ui, type, initial) field::t_##type ui{initial};
#define VELKOR_UI_BRIDGE_VISIT(core, ui, type, initial) visit(self.ui);
#define VELKOR_UI_BRIDGE_RECORD(Name)                                                              \
    struct Name {                                                                                \
        VELKOR_GUI_BRIDGE_FIELDS_##Name(VELKOR_UI_BRIDGE_MEMBER)                                  \
        bool operator==(const Name&) const = default;                                            \
        template <typename Self, typename Visit>                                                 \
        static constexpr void fields(Self& self, Visit&& visit) {                                \
            VELKOR_GUI_BRIDGE_FIELDS_##Name(VELKOR_UI_BRIDGE_VISIT)                              \
        }                                                                                        \
    };                                                                                           \
    namespace field {                                                                            \
    using t_##Name = Name;                                                                       \
    using t_optional_##Name = std::optional<Name>;                                               \
    using t_sequence_##Name = std::vector<Name>;                                                 \
    }
VELKOR_GUI_BRIDGE_RECORDS(VELKOR_UI_BRIDGE_RECORD)
#undef VELKOR_UI_BRIDGE_RECORD
#undef VELKOR_UI_BRIDGE_VISIT
#undef VELKOR_UI_BRIDGE_MEMBER

// The terminal event kinds the interface declares (no call returns one).
struct CwdChanged {
    std::string cwd;
    bool operator==(const CwdChanged&) const = default;
};
struct BackgroundReady {
    std::string path;
    bool operator==(const BackgroundReady&) const = default;
};
struct Exited {
    std::optional<std::int32_t> exitCode;
    bool operator==(const Exited&) const = default;
};
using TerminalEvent = std::variant<CwdChanged, BackgroundReady, Exited>;

// The declared error of the core's calls (its one case, Message).
class FfiError : public std::runtime_error {
public:
    explicit FfiError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // The reflected form: type, case and quoted text.
    [[nodiscard]] std::string description() const;
    bool operator==(const FfiError& other) const noexcept { return message_ == other.message_; }

private:
    std::string message_;
};

// Failures of the bridge layer itself.
class BridgeInternalError : public std::runtime_error {
public:
    enum class Kind {
        CorePanic,
        BufferOverflow,
        IncompleteData,
        UnexpectedOptionalTag,
        UnexpectedEnumCase,
        UnexpectedNullPointer,
        UnexpectedCallStatusCode,
        UnexpectedCallError,
        UnexpectedStaleHandle,
    };
    explicit BridgeInternalError(Kind kind, std::string panic_message = {});
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

// --- Serial form (user-interface side) ------------------------------------------------------------

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}
    std::uint8_t readU8();
    bool readBool() { return readU8() != 0; }
    std::uint32_t readU32();
    std::int32_t readI32() { return static_cast<std::int32_t>(readU32()); }
    std::uint64_t readU64();
    double readF64();
    std::string readText();
    // Reads a nested text into `out`, reusing its storage.
    void readTextInto(std::string& out);
    bool readTag();
    void finish() const;
    [[nodiscard]] std::size_t remaining() const noexcept { return len_ - pos_; }
    // A count of elements each at least `min_size` bytes long; a count the remaining bytes
    // cannot hold is refused before anything is allocated for it.
    std::size_t readCount(std::size_t min_size);

private:
    const std::uint8_t* take(std::size_t n);
    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    void writeU8(std::uint8_t v) { bytes.push_back(v); }
    void writeBool(bool v) { bytes.push_back(v ? 1 : 0); }
    void writeU32(std::uint32_t v);
    void writeI32(std::int32_t v) { writeU32(static_cast<std::uint32_t>(v)); }
    void writeU64(std::uint64_t v);
    void writeF64(double v);
    void writeCount(std::size_t n);
    void writeText(const std::string& s);
    std::vector<std::uint8_t> bytes;
};

// Converters: read / write in the serial form, lift from / lower to a ByteBuffer (a lifted
// buffer is released; a lowered one belongs to the core once passed).
#define VELKOR_UI_CONVERTER(Name, Type)                   \
    struct FfiConverterType##Name {                       \
        static Type read(Reader& r);                      \
        static void write(const Type& v, Writer& w);      \
        static Type lift(ByteBuffer buf);                 \
        static ByteBuffer lower(const Type& v);           \
    };
VELKOR_UI_CONVERTER(CellSnapshot, CellSnapshot)
VELKOR_UI_CONVERTER(RowSnapshot, RowSnapshot)
VELKOR_UI_CONVERTER(SelectionRange, SelectionRange)
VELKOR_UI_CONVERTER(GridSnapshot, GridSnapshot)
VELKOR_UI_CONVERTER(FfiVendorInfo, FfiVendorInfo)
VELKOR_UI_CONVERTER(FfiAuditDispatch, FfiAuditDispatch)
VELKOR_UI_CONVERTER(TerminalEvent, TerminalEvent)
VELKOR_UI_CONVERTER(FfiError, FfiError)
#undef VELKOR_UI_CONVERTER

// --- Verification of the linked core ---------------------------------------------------------------

enum class VerificationResult { Ok, ContractVersionMismatch, ApiChecksumMismatch };

inline constexpr std::size_t kComparedChecksums = 29;

// The entries the verification calls, in its order (the 15 functions, TerminalHandle's 8 wrapped
// methods, VelkorController's 4 methods, then the two constructors).
struct CoreEntries {
    std::uint32_t (*contractVersion)();
    std::array<std::uint16_t (*)(), kComparedChecksums> checksums;
};
// The linked core's entries.
const CoreEntries& linkedCore();
// The values these wrappers expect, in the same order.
const std::array<std::uint16_t, kComparedChecksums>& expectedChecksums();

// Compares the contract version, then each checksum until the first difference.
VerificationResult verify(const CoreEntries& core);
// Stops the process with the fatal message for a failed result.
void requireVerified(VerificationResult result);
// Runs the verification once per process (other threads wait for its result) and stops the
// process on a mismatch. Every wrapper calls it first.
void ensureVerified();

// What a wrapper without a declared error does when the core reports a failure anyway: it returns
// its type's empty value and hands the failure text to this handler (stderr by default).
void setBridgeFailureHandler(std::function<void(const std::string&)> handler);

// --- Global functions --------------------------------------------------------------------------

bool ffiStartDaemonAsync(std::uint16_t port, const std::string& dbPath);
bool ffiStopDaemon();
std::string ffiBridgeConnect(std::uint64_t lastEventSeq);
// On a failure of the core: a BridgeDown event with the reason "daemon connection closed".
std::string ffiBridgeNextEvent();
std::string ffiDispatchRpc(const std::string& reqJson);
std::string ffiGeneratePairingQrPayload(std::uint16_t port);
std::string ffiTailAuditLogs(const std::string& dbPath, std::uint32_t limit);
bool ffiExportAuditLogsJson(const std::string& dbPath, const std::string& outputPath);
void ffiAcceptProposal(const std::string& proposalId);
std::string ffiCreateTask(const std::string& userId, const std::string& title,
                          std::optional<std::int32_t> estimatedMinutes, const std::string& priority);
bool ffiDeletePairing(const std::string& clientId);
std::string ffiGenerateDayPlan(const std::string& userId, const std::string& dayIso);
// The key text is key material: wipe it when done (the wrappers wipe their own copies).
std::string ffiGetPairedKeyB64(const std::string& clientId);
std::string ffiGetScheduleDay(const std::string& userId, const std::string& dayIso);
std::string getPairingPayloadJson(const std::string& service, std::uint16_t port, const std::string& pubkeyB64,
                                  const std::string& nonceB64);

// --- Objects ---------------------------------------------------------------------------------------

struct NoPointer {};

class TerminalHandle {
public:
    TerminalHandle();
    // Takes over a handle received from the core.
    explicit TerminalHandle(void* pointer) noexcept : pointer_(pointer) {}
    explicit TerminalHandle(NoPointer) noexcept {}
    ~TerminalHandle();
    TerminalHandle(TerminalHandle&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
    TerminalHandle& operator=(TerminalHandle&& other) noexcept;
    TerminalHandle(const TerminalHandle&) = delete;
    TerminalHandle& operator=(const TerminalHandle&) = delete;

    [[nodiscard]] void* pointer() const noexcept { return pointer_; }

    void clearSelection();
    std::string copySelection();
    std::string feed(const std::vector<std::uint8_t>& bytes);
    std::string feed(const std::uint8_t* data, std::size_t len);
    void resize(std::uint32_t rows, std::uint32_t cols);
    void selectRange(std::uint32_t anchorRow, std::uint32_t anchorCol, std::uint32_t headRow, std::uint32_t headCol);
    void sendInput(const std::vector<std::uint8_t>& bytes);
    GridSnapshot snapshot();
    std::string subscribeEvents();

private:
    void* cloneHandle() const;
    void* pointer_ = nullptr;
};

class VelkorController {
public:
    VelkorController();
    explicit VelkorController(void* pointer) noexcept : pointer_(pointer) {}
    explicit VelkorController(NoPointer) noexcept {}
    ~VelkorController();
    VelkorController(VelkorController&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
    VelkorController& operator=(VelkorController&& other) noexcept;
    VelkorController(const VelkorController&) = delete;
    VelkorController& operator=(const VelkorController&) = delete;

    bool checkVendorHealth(const std::string& vendorId);
    std::vector<FfiVendorInfo> listVendors();
    std::string runDispatch(const std::string& vendorId, const std::string& prompt);
    std::vector<FfiAuditDispatch> tailAuditLog(std::uint32_t limit);

private:
    void* cloneHandle() const;
    void* pointer_ = nullptr;
};

// Lowering helpers, exposed for the tests of the byte layouts.
ByteBuffer lowerText(const std::string& text);
ByteBuffer lowerBytes(const std::uint8_t* data, std::size_t len);
ByteBuffer lowerOptionalI32(const std::optional<std::int32_t>& value);
// Copies a returned text buffer (null data is the empty text) and releases it.
std::string liftText(ByteBuffer buf);

}  // namespace velkor::ui::bridge
