/*
 * Keeps an append-only log of harness events that readers can follow by sequence number. Events
 * are appended singly or as a batch in one transaction; a reader passes the last number it has
 * seen to events_after to get the next page. Payloads go in as JSON and come back as raw text. A
 * retention sweep trims the log by age and then by number of rows.
 */
#include "audit/store_internal.hpp"

#include "util/log.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

namespace velkor::audit {

using namespace detail;

// --- Harness event log -------------------------------------------------------------------------

Result<std::int64_t> AuditManager::append_event(std::string_view kind, const util::Json& payload) const {
    std::string text;
    try {
        text = util::dump(payload);
    } catch (const std::exception& ex) {
        return util::fail(Error("Failed to serialize payload", Error(ex.what())));
    }
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    if (auto r = execute(db, "INSERT INTO harness_events (ts, kind, payload) VALUES (?, ?, ?);",
                         "Failed to insert harness_event", now, kind, text);
        !r)
        return util::fail(std::move(r.error()));
    // Read while the mutex is still held: another insert on this connection would change the
    // value.
    return db.last_insert_rowid();
}

Result<std::vector<std::int64_t>> AuditManager::append_events(
    std::span<const std::pair<std::string_view, const util::Json*>> events) const {
    // All payloads are serialized before the transaction starts, so one failure writes nothing.
    // texts[i] belongs to events[i], and each payload pointer must be non-null because it is
    // dereferenced.
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const auto& [kind, payload] : events) {
        try {
            texts.push_back(util::dump(*payload));
        } catch (const std::exception& ex) {
            return util::fail(Error("Failed to serialize payload", Error(ex.what())));
        }
    }
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // Declared after the lock, so the transaction object is destroyed before the mutex is
    // released, on early returns too. The events share one timestamp, and the returned numbers
    // follow the order of the input.
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin harness_events transaction"));
    std::vector<std::int64_t> seqs;
    seqs.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (auto r = execute(db, "INSERT INTO harness_events (ts, kind, payload) VALUES (?, ?, ?);",
                             "Failed to insert harness_event", now, events[i].first, texts[i]);
            !r)
            return util::fail(std::move(r.error()));
        seqs.push_back(db.last_insert_rowid());
    }
    if (auto status = tx->commit(); !status)
        return util::fail(std::move(status.error()).context("Failed to commit harness_events transaction"));
    return seqs;
}

// The bound is exclusive. With rows 5 to 8, after 5 and limit 2 give 6 and 7; passing 7 next gives
// 8.
Result<std::vector<HarnessEventRow>> AuditManager::events_after(std::uint64_t after, std::uint64_t limit) const {
    auto lease = shared_->read();
    return query_rows(
        lease.db(), "SELECT event_seq, kind, payload FROM harness_events WHERE event_seq > ? ORDER BY event_seq ASC LIMIT ?;",
        nullptr, "Failed to read mapped harness_event row",
        [](Statement& s) -> Result<HarnessEventRow> {
            VELKOR_READ(seq, s.integer(0));
            VELKOR_READ(kind, s.text(1));
            VELKOR_READ(payload, s.text(2));
            return HarnessEventRow{seq, std::move(kind), std::move(payload)};
        },
        Unsigned{after}, Unsigned{limit});
}

Result<std::int64_t> AuditManager::max_event_seq() const {
    auto lease = shared_->read();
    // MAX over an empty table is NULL, which COALESCE turns into 0.
    auto value = query_first(lease.db(), "SELECT COALESCE(MAX(event_seq), 0) FROM harness_events;", nullptr,
                             read_integer);
    if (!value) return util::fail(std::move(value.error()));
    return value->value_or(0);
}

Status AuditManager::retention_sweep(std::int64_t days, std::int64_t cap) const {
    // Days far outside any sensible retention are clamped so that the cutoff stays a valid time.
    const std::int64_t bounded_days = std::clamp<std::int64_t>(days, -80'000, 80'000);
    const std::string cutoff =
        util::format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(bounded_days * 86'400));
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // This compares text, so the cutoff must have the same layout and offset as the stored ts for
    // the order to follow time.
    auto aged = execute(db, "DELETE FROM harness_events WHERE ts < ?;", "Failed to age-sweep harness_events", cutoff);
    if (!aged) return util::fail(std::move(aged.error()));
    // Keeps the rows with the highest event_seq, whatever their ts. It runs without counting
    // first; when the table is within the cap, the subquery lists each row and nothing is deleted.
    auto capped = execute(db,
                          "DELETE FROM harness_events WHERE event_seq NOT IN (\n"
                          "                SELECT event_seq FROM harness_events ORDER BY event_seq DESC LIMIT ?\n"
                          "            );",
                          "Failed to cap-sweep harness_events", cap);
    if (!capped) return util::fail(std::move(capped.error()));
    if (*aged != 0 || *capped != 0)
        util::log_info(kLogTarget, fmt::format("Retention sweep pruned {} aged + {} over-cap harness_events rows.",
                                               *aged, *capped));
    return {};
}

}  // namespace velkor::audit
