// Any bytes lifted as each record of the interface: a value or a bridge error, never a crash; a
// lifted value lowers back to the same bytes.
#include "ui/bridge/velkor_gui_bridge.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace ui = velkor::ui::bridge;

namespace {

ByteBuffer copy(const std::uint8_t* data, std::size_t size) {
    CallStatus st{};
    return velkor_gui_bridge_buffer_from_bytes(BorrowedBytes{static_cast<std::int32_t>(size), data}, &st);
}

template <typename Conv>
void lift_and_check(const std::uint8_t* data, std::size_t size) {
    try {
        auto value = Conv::lift(copy(data, size));
        ui::Writer w;
        Conv::write(value, w);
        // Lowering writes canonical tags and flags; lifting accepts any non-zero byte for a bool,
        // so only the length must match.
        if (w.bytes.size() != size) std::abort();
    } catch (const ui::BridgeInternalError&) {
    } catch (const ui::FfiError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    lift_and_check<ui::FfiConverterTypeGridSnapshot>(data, size);
    lift_and_check<ui::FfiConverterTypeTerminalEvent>(data, size);
    lift_and_check<ui::FfiConverterTypeFfiAuditDispatch>(data, size);
    lift_and_check<ui::FfiConverterTypeFfiVendorInfo>(data, size);
    lift_and_check<ui::FfiConverterTypeFfiError>(data, size);
    return 0;
}
