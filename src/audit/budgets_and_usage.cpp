/*
 * Stores a token budget per vendor and counts what each vendor uses per day. Reads run on a lease
 * from shared_->read(), while writes hold shared_->mutex and use the shared connection. Each write
 * is an upsert, so no row has to exist beforehand and the calls may come in any order. Token
 * charges, sends and rejections for one vendor and day add up in the same row. The budget is only
 * stored and returned; none of these methods compares usage with it.
 */
#include "audit/store_internal.hpp"


namespace velkor::audit {

using namespace detail;

// --- Vendor budgets and daily usage ------------------------------------------------------------

Result<std::optional<BudgetRow>> AuditManager::budget_get(std::string_view vendor_id) const {
    auto lease = shared_->read();
    // A vendor without a row gives an empty optional. That differs from a row whose max_tokens_day
    // is NULL, which still carries a muted flag.
    return query_first(
        lease.db(), "SELECT muted, max_tokens_day FROM vendor_budgets WHERE vendor_id = ?;",
        "Failed to read vendor budget",
        [](Statement& s) -> Result<BudgetRow> {
            VELKOR_READ(muted, s.integer(0));
            VELKOR_READ(max, s.optional_integer(1));
            return BudgetRow{muted != 0, max};
        },
        vendor_id);
}

// Replaces the whole budget: passing no max_tokens_day overwrites an earlier limit instead of
// keeping it. The time is taken before waiting for the lock, so updated_ts marks the call, not the
// write.
Status AuditManager::budget_set(std::string_view vendor_id, bool muted,
                                std::optional<std::int64_t> max_tokens_day) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO vendor_budgets (vendor_id, muted, max_tokens_day, updated_ts)\n"
                     "             VALUES (?, ?, ?, ?)\n"
                     "             ON CONFLICT(vendor_id) DO UPDATE SET\n"
                     "                 muted = excluded.muted,\n"
                     "                 max_tokens_day = excluded.max_tokens_day,\n"
                     "                 updated_ts = excluded.updated_ts;",
                     "Failed to set vendor budget", vendor_id, std::int64_t{muted ? 1 : 0}, max_tokens_day, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// Reads no clock: the day is whatever the caller passes, and it must be spelled as it was when the
// usage was written. A missing row becomes a default UsageRow, so callers can't tell it from a
// stored row with the same values.
Result<UsageRow> AuditManager::usage_today(std::string_view vendor_id, std::string_view day) const {
    auto lease = shared_->read();
    auto row = query_first(
        lease.db(),
        "SELECT usage_in, usage_out, sends, rejections FROM vendor_usage\n"
        "             WHERE vendor_id = ? AND day_iso = ?;",
        "Failed to read vendor usage",
        [](Statement& s) -> Result<UsageRow> {
            VELKOR_READ(in, s.integer(0));
            VELKOR_READ(out, s.integer(1));
            VELKOR_READ(sends, s.integer(2));
            VELKOR_READ(rejections, s.integer(3));
            return UsageRow{in, out, sends, rejections};
        },
        vendor_id, day);
    if (!row) return util::fail(std::move(row.error()));
    return row->value_or(UsageRow{});
}

// Takes no lock itself, so the caller must hold the mutex that guards db, as usage_accrue does. On
// conflict the bare column is the stored value and excluded the new one: 100 stored and 30 charged
// gives 130. Sends and rejections stay as they were.
Status detail::accrue_usage(Connection& db, const UsageCharge& charge) {
    auto r = execute(db,
                     "INSERT INTO vendor_usage (vendor_id, day_iso, usage_in, usage_out, sends, rejections)\n"
                     "             VALUES (?, ?, ?, ?, 0, 0)\n"
                     "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET\n"
                     "                 usage_in = usage_in + excluded.usage_in,\n"
                     "                 usage_out = usage_out + excluded.usage_out;",
                     "Failed to accrue vendor usage", charge.vendor_id, charge.day, charge.tokens_in,
                     charge.tokens_out);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::usage_accrue(std::string_view vendor_id, std::string_view day, std::int64_t tokens_in,
                                  std::int64_t tokens_out) const {
    std::lock_guard lock(shared_->mutex);
    return accrue_usage(shared_->db, UsageCharge{vendor_id, day, tokens_in, tokens_out});
}

// The first send of a day inserts the row with a count of 1 and leaves the other counters to their
// column defaults; later sends add 1.
Status AuditManager::usage_bump_sends(std::string_view vendor_id, std::string_view day) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO vendor_usage (vendor_id, day_iso, sends) VALUES (?, ?, 1)\n"
                     "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET sends = sends + 1;",
                     "Failed to bump sends", vendor_id, day);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::usage_bump_rejections(std::string_view vendor_id, std::string_view day) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO vendor_usage (vendor_id, day_iso, rejections) VALUES (?, ?, 1)\n"
                     "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET rejections = rejections + 1;",
                     "Failed to bump rejections", vendor_id, day);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

}  // namespace velkor::audit
