/*
 * Runs one-off vendor dispatches and health checks as coroutines on a private thread pool while
 * the calling thread waits on a future for the answer. A vendor object is built from its id for
 * each call, and the hook chain wrapped around a dispatch gets its own copy of the audit store
 * handle. The log tail reads through that same store and masks the rows before copying them into
 * records for the caller. Lifetime is reference counted, and the destructor halts the pool before
 * the store goes away.
 */
#include "bridge/controller.hpp"

#include "bridge/direct_calls.hpp"
#include "hooks/driver.hpp"
#include "util/sqlite.hpp"
#include "util/http_client.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"
#include "vendors/antigravity.hpp"
#include "vendors/claude_cli.hpp"
#include "vendors/dexlan.hpp"
#include "vendors/sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace velkor::bridge {

namespace {

audit::AuditManager open_store() {
    // The reason the ledger failed to open is dropped here. The in-memory store that follows
    // starts empty and its rows last only as long as its connection.
    if (auto store = audit::AuditManager::open()) return std::move(*store);
    auto memory = util::sqlite::Connection::open(":memory:");
    if (!memory) throw std::runtime_error("Failed to open the in-memory audit store: " + memory.error().message());
    auto store = audit::AuditManager::with_connection(std::move(*memory));
    if (!store) throw std::runtime_error(store.error().message());
    return std::move(*store);
}

std::unique_ptr<boost::asio::thread_pool> make_pool() {
    // hardware_concurrency() may return 0 when the count is unknown, so at least one thread is
    // requested; otherwise no posted coroutine would ever run.
    return std::make_unique<boost::asio::thread_pool>(std::max(1u, std::thread::hardware_concurrency()));
}

std::shared_ptr<vendors::AgentVendor> choose_vendor(const std::string& id, const boost::asio::any_io_executor& ex) {
    if (id == "dexlan") return std::make_shared<vendors::DexlanSmallModelVendor>();
    if (id == "antigravity") {
        // A failed vault read and a missing token both reach the vendor as nullopt, so it cannot
        // tell them apart.
        vendors::TokenLoader loader = [] {
            auto token = vault::load_vendor_token("antigravity");
            return token ? *token : std::nullopt;
        };
        return std::make_shared<vendors::AntigravityVendor>(std::make_shared<util::HttpClient>(ex), std::move(loader));
    }
    if (id == "claude-cli") return std::make_shared<vendors::ClaudeCLIVendor>();
    // Any id not matched above lands here; "local-gpu" is served this way, and so is an unknown
    // id.
    return std::make_shared<vendors::LocalGPUVendor>();
}

// Parameters are taken by value because the coroutine runs on a pool thread: its frame then owns
// the store handle, the vendor and the text across every suspension.
boost::asio::awaitable<std::string> dispatch_task(audit::AuditManager store, std::shared_ptr<vendors::AgentVendor> vendor,
                                                  std::string vendor_id, std::string prompt) {
    auto chain = hooks::builtin_chain(std::move(store));
    auto context = hooks::bridge_context(vendor_id, prompt);
    co_return co_await hooks::drive_dispatch(chain, *vendor, std::move(context));
}

boost::asio::awaitable<bool> health_task(std::shared_ptr<vendors::AgentVendor> vendor) {
    auto health = co_await vendor->health();
    // A failed health call counts as unhealthy, and a reachable vendor without valid
    // authentication does too.
    co_return health && health->reachable && health->authenticated;
}

std::string offset_time(util::SystemTime t) { return util::format_rfc3339(t); }

}  // namespace

VelkorController::VelkorController() : VelkorController(open_store()) {}

VelkorController::VelkorController(audit::AuditManager store) : pool_(make_pool()), audit_(std::move(store)) {}

VelkorController::~VelkorController() {
    // Stopping drops work not yet started, and joining waits for handlers already running, so no
    // worker can touch the members while they are destroyed.
    pool_->stop();
    pool_->join();
}

void VelkorController::release(VelkorController* controller) noexcept {
    // fetch_sub returns the count before the decrement: after one retain() the count is 2, the
    // first release sees 2 and keeps the object, the second sees 1 and deletes it.
    if (controller && controller->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete controller;
}

std::vector<FfiVendorInfo> VelkorController::list_vendors() const {
    std::vector<FfiVendorInfo> out;
    for (const char* id : {"claude-cli", "antigravity", "dexlan", "local-gpu"}) {
        auto vendor = choose_vendor(id, pool_->get_executor());
        const auto cost = vendor->cost_profile();
        out.push_back({std::string(vendor->id()), std::string(vendor->display_name()), cost.input_cost_per_mtok,
                       cost.output_cost_per_mtok});
    }
    return out;
}

std::string VelkorController::run_dispatch(const std::string& vendor_id, const std::string& prompt) {
    auto vendor = choose_vendor(vendor_id, pool_->get_executor());
    // get() blocks the caller until the coroutine ends and rethrows an exception that escaped it.
    // Calling this from a pool thread would tie up a worker the coroutine may need.
    return boost::asio::co_spawn(pool_->get_executor(), dispatch_task(audit_, vendor, vendor_id, prompt),
                                 boost::asio::use_future)
        .get();
}

bool VelkorController::check_vendor_health(const std::string& vendor_id) {
    auto vendor = choose_vendor(vendor_id, pool_->get_executor());
    return boost::asio::co_spawn(pool_->get_executor(), health_task(vendor), boost::asio::use_future).get();
}

std::vector<FfiAuditDispatch> VelkorController::tail_audit_log(std::uint32_t limit) const {
    std::vector<FfiAuditDispatch> out;
    auto rows = audit_.get_dispatches(limit);
    // A failed query looks the same to the caller as an empty log.
    if (!rows) return out;
    mask_dispatches(audit_, *rows);
    for (const auto& row : *rows) {
        FfiAuditDispatch d;
        d.id = audit::to_string(row.id);
        d.vendor_id = row.vendor_id;
        d.principal_name = row.principal.name;
        d.prompt = row.prompt;
        d.status = row.status;
        d.created_at = offset_time(row.created_at);
        // A dispatch without a finish time leaves the field unset.
        if (row.finished_at) d.finished_at = offset_time(*row.finished_at);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace velkor::bridge
