#include "vendors/vendor.hpp"

#include "util/uuid.hpp"

#include <stdexcept>

namespace velkor::vendors {

namespace {
const VendorInfo& builtin_row(std::string_view id) {
    const VendorInfo* info = builtin_vendor(id);
    if (info == nullptr) throw std::logic_error("not a built-in vendor id");
    return *info;
}
}  // namespace

BuiltinVendor::BuiltinVendor(std::string_view id) : info_(builtin_row(id)) {}

DispatchId new_dispatch_id() { return util::new_uuid_v4(); }

Timestamp now_utc() { return util::SystemTime::clock::now(); }

}  // namespace velkor::vendors
