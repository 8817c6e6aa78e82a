#pragma once
// The bridge calls that run entirely on the calling thread without the daemon: the dispatch log
// tail and export, the planner and the pairing calls.

#include "audit/audit_manager.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::bridge {

// Masks dispatch log rows as the event bus masks events, before they leave the ledger (the tail,
// the export, the controller's tail): every secret value the running daemon knows, and every
// token the vault holds for a vendor or for a connector of `store`, becomes "***MASKED***".
void mask_dispatches(const audit::AuditManager& store, std::vector<audit::AuditDispatch>& rows);

// The newest `limit` dispatch log rows as compact JSON (masked), "[]" on any failure. The ledger must
// exist already (it is never created here); an empty path is audit.db in the data directory.
std::string tail_audit_logs(const std::string& db_path, std::uint32_t limit);
// Writes up to 10000 rows (newest first, masked) as indented JSON to `output_path`: a private (0600)
// temporary file renamed over the target, so a failure leaves the previous file as it was and a
// symbolic link at the target is replaced, never followed. False on any failure.
bool export_audit_logs_json(const std::string& db_path, const std::string& output_path);

// Planner calls; a refusal throws FfiError with the planner's message.
std::string get_schedule_day(const std::string& user_id, const std::string& day_iso);
std::string create_task(const std::string& user_id, const std::string& title,
                        std::optional<std::int32_t> estimated_minutes, const std::string& priority);
std::string generate_day_plan(const std::string& user_id, const std::string& day_iso);
void accept_proposal(const std::string& proposal_id);

// Pairing calls.
std::string generate_pairing_qr_payload(std::uint16_t port);
std::string get_paired_key_b64(const std::string& client_id);
bool delete_pairing(const std::string& client_id);
std::string pairing_payload_json(const std::string& service, std::uint16_t port, const std::string& pubkey_b64,
                                 const std::string& nonce_b64);

}  // namespace velkor::bridge
