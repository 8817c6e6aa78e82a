#pragma once
// The key vault: vendor tokens (one per vendor id) and pairing keys (32 bytes, one per client id).
// Its home is the Secret Service; when that cannot be used, a folder of small files readable by
// the owner only. Secrets left by older versions in two legacy folders are copied into the vault
// folder when a read misses it. `VELKOR_VAULT_DIR` switches the vault to files only.
//
// The vault keeps nothing in memory: every call goes to the Secret Service or the files again.
// Beside a token it may keep a small record of which home holds the newest copy, while an older
// copy elsewhere could not be removed yet (see store_vendor_token). All calls are synchronous and
// may be made from any thread.

#include "util/error.hpp"
#include "vault/secret_bytes.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::vault {

inline constexpr std::string_view kPairingService = "VELKOR Pairing";
inline constexpr std::string_view kPairingAccountPrefix = "velkor-pairing-";
inline constexpr std::string_view kVendorService = "VELKOR-VendorVault";
inline constexpr std::string_view kVendorAccountPrefix = "velkor-vendor-";
// Connector credentials have a place of their own, apart from the vendor tokens, so that a
// connector named like a vendor never reads that vendor's token.
inline constexpr std::string_view kConnectorService = "VELKOR-ConnectorVault";
inline constexpr std::string_view kConnectorAccountPrefix = "velkor-connector-";
inline constexpr std::size_t kPairingKeySize = 32;

// $VELKOR_VAULT_DIR when set to valid text (the empty text included: the current folder);
// otherwise the "vault" folder inside the data directory ($XDG_DATA_HOME/VELKOR when that is
// absolute, else <home>/.local/share/VELKOR). No file-system access.
std::filesystem::path vault_dir();

// The legacy folders searched when a secret is missing from the vault folder, in order.
std::filesystem::path legacy_gemini_vault_dir();

// The longest client id: its key file, the id followed by ".key", must fit a file name.
inline constexpr std::size_t kMaxClientIdBytes = 251;

// A client id names the vault file of its key: no "/", no NUL, valid UTF-8, not "", "." or "..",
// and at most kMaxClientIdBytes bytes.
util::Status check_client_id(std::string_view client_id);

// The client's 32-byte pairing key; absent when none is stored (or the stored one has another
// length).
util::Result<std::optional<SecretBytes>> get_paired_key(std::string_view client_id);
// `key` must be 32 bytes.
util::Status store_paired_key(std::string_view client_id, std::span<const unsigned char> key);
util::Status delete_paired_key(std::string_view client_id);
// Whether a key was ever stored for this client id (and not deleted since), from the vault folder
// alone: the keyring is not asked.
bool is_paired_client(std::string_view client_id);

util::Result<std::optional<std::string>> load_vendor_token(std::string_view vendor_id);
// Where a secret went: the Secret Service, or the owner-only vault file `file` (no Secret Service
// answered, or the vault is files only).
// A stored token replaces every older copy of it, in the other home and in the legacy folders; a
// copy that could not be removed is told in `older_copies_removed`, the new token being stored.
// The token stored last is the one read from then on, wherever it went and whether the Secret
// Service answers or not: a record beside the token files ("<id>.place", "<id>.connector-place")
// names its home while an older copy may stay in the other one, and reads remove that copy once
// they can (an item once the Secret Service answers again, a file once it can be removed). While
// the newest copy is in a Secret Service that does not answer and an older file stays, a read is
// an error rather than the older token.
struct StoredAt {
    std::optional<std::filesystem::path> file;
    util::Status older_copies_removed{};
};
util::Result<StoredAt> store_vendor_token(std::string_view vendor_id, std::string_view token);
// Removes the vendor token from every place that held it: the Secret Service item, the vault
// file and the legacy folders' files. Nothing there is no error. An item of a Secret Service that
// does not answer is no longer read, and is removed once it answers; one the vault put there is
// reported as an older copy that stays.
util::Status delete_vendor_token(std::string_view vendor_id);

// A connector's credential: the Secret Service item of kConnectorService for the account
// "velkor-connector-<id>", or the vault file "<id>.connector-token" (a vendor's file is
// "<id>.token", so the two never share a file).
util::Result<std::optional<std::string>> load_connector_token(std::string_view connector_id);
util::Result<StoredAt> store_connector_token(std::string_view connector_id, std::string_view token);

// Removes the older copies that the records of the vault folder name, where that can be done
// now (at the daemon's start): the Secret Service's items when it answers, files that can be
// removed. It may wait for the Secret Service: run it on keyring_executor().
void settle_older_copies();

// Every token the vault holds, vendors' and connectors' alike and whatever their ids, so that
// all of them can be masked before any is loaded. Two halves, as the two homes differ in speed:
// - the token files of the vault folder (and, unless the vault is files only, of the legacy
//   folders), trimmed; local files, read at once. A file that cannot be read is left out.
std::vector<std::string> tokens_in_files();
// - the items of the vendor and connector services in the Secret Service, trimmed; nothing when
//   the vault is files only or no Secret Service answered. It waits for the keyring (an unlock
//   included) as long as the keyring takes: run it on keyring_executor() and bound the wait.
std::vector<std::string> tokens_in_keyring();

// The trimmed text of a vault file; absent when neither the vault folder nor a legacy folder
// holds it. A file found in a legacy folder is copied into the vault folder (and stays where it
// was).
util::Result<std::optional<std::string>> read_vault_file_with_migration(std::string_view file_name);
// Writes a vault file (mode 0600 from the start, replacing an older one in one step) and returns
// its path. The vault folder is created (mode 0700) when missing.
util::Result<std::filesystem::path> write_vault_file(std::string_view file_name, std::string_view content);
// Writes `file_name` in `dir` as write_vault_file does (0600 from the start, replaced in one step,
// the folder created 0700 when missing); for the other secret files of the data folder.
util::Result<std::filesystem::path> write_owner_only_file(const std::filesystem::path& dir, std::string_view file_name,
                                                          std::string_view content);

}  // namespace velkor::vault
