#pragma once
// The vendor controller: direct dispatches to a fixed set of vendors wrapped in the built-in
// dispatch hooks, vendor health, and the dispatch log those hooks write. It has an executor and
// an audit store of its own and needs no daemon.

#include "audit/audit_manager.hpp"
#include "bridge/records.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace velkor::bridge {

class VelkorController {
public:
    // The ledger in the data directory, or a private in-memory store when it cannot be opened.
    VelkorController();
    // Over the given store (tests).
    explicit VelkorController(audit::AuditManager store);
    ~VelkorController();

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    static void release(VelkorController* controller) noexcept;

    std::vector<FfiVendorInfo> list_vendors() const;
    std::string run_dispatch(const std::string& vendor_id, const std::string& prompt);
    bool check_vendor_health(const std::string& vendor_id);
    std::vector<FfiAuditDispatch> tail_audit_log(std::uint32_t limit) const;

private:
    std::atomic<std::uint64_t> refs_{1};
    std::unique_ptr<boost::asio::thread_pool> pool_;
    audit::AuditManager audit_;
};

}  // namespace velkor::bridge
