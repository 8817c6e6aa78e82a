#include "vault/vault.hpp"

#include "paths/paths.hpp"
#include "util/dirs.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/text.hpp"
#include "vault/base64.hpp"
#include "vault/secret_service.hpp"
#include "vault/text.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace velkor::vault {

namespace {

constexpr std::string_view kLogTarget = "velkor_bridge";

// VELKOR_VAULT_DIR set: files only, no Secret Service, no legacy folders.
bool files_only() { return util::env_text("VELKOR_VAULT_DIR").has_value(); }

util::Error os_error(std::string what, const std::filesystem::path& path, int err) {
    return util::Error(fmt::format("{} {}: {}", what, util::quoted(path), std::strerror(err))).with_code(err);
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Creates the folder and its missing parents; the folder itself is created owner-only.
util::Status create_vault_folder(const std::filesystem::path& dir) {
    const int err = util::create_dir_all(dir, 0700);
    if (err != 0) return std::unexpected(os_error("Failed to create vault folder", dir, err == EEXIST ? ENOTDIR : err));
    return {};
}

util::Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::Error(std::strerror(errno)).with_code(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Result<std::filesystem::path> write_file(std::string_view file_name, std::string_view content) {
    if (auto ok = check_file_name(file_name); !ok) return std::unexpected(ok.error());
    return write_owner_only_file(vault_dir(), file_name, content);
}


// The file's text, trimmed of surrounding white space; the file must hold UTF-8 text.
util::Result<SecretBytes> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("Failed to read vault file", path, errno));
    SecretBytes content;
    std::array<unsigned char, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            sodium_memzero(chunk.data(), chunk.size());
            return std::unexpected(os_error("Failed to read vault file", path, err));
        }
        if (n == 0) break;
        content.append(std::span<const unsigned char>(chunk.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    sodium_memzero(chunk.data(), chunk.size());
    if (!util::valid_utf8(content.view()))
        return util::fail(util::Error(fmt::format("Failed to read vault file {}: stream did not contain valid UTF-8",
                                                  util::quoted(path)))
                              .with_code(EILSEQ));
    return SecretBytes(util::trim_unicode(content.view()));
}

util::Result<std::optional<SecretBytes>> read_with_migration(std::string_view file_name) {
    if (auto ok = check_file_name(file_name); !ok) return std::unexpected(ok.error());
    const std::filesystem::path in_vault = vault_dir() / std::string(file_name);
    if (metadata_readable(in_vault)) {
        auto text = read_text_file(in_vault);
        if (!text) return std::unexpected(text.error());
        return std::optional<SecretBytes>(std::move(*text));
    }
    if (files_only()) return std::optional<SecretBytes>();
    for (const auto& legacy : {legacy_gemini_vault_dir(), paths::container_legacy_vault_dir()}) {
        const std::filesystem::path old_file = legacy / std::string(file_name);
        if (!metadata_readable(old_file)) continue;
        auto text = read_text_file(old_file);
        if (!text) return std::unexpected(text.error());
        if (auto written = write_file(file_name, text->view()); !written) return std::unexpected(written.error());
        return std::optional<SecretBytes>(std::move(*text));
    }
    return std::optional<SecretBytes>();
}

std::string pairing_account(std::string_view client_id) {
    return std::string(kPairingAccountPrefix) + std::string(client_id);
}
std::string vendor_account(std::string_view vendor_id) {
    return std::string(kVendorAccountPrefix) + std::string(vendor_id);
}
std::string connector_account(std::string_view connector_id) {
    return std::string(kConnectorAccountPrefix) + std::string(connector_id);
}
std::string connector_file(std::string_view connector_id) { return std::string(connector_id) + ".connector-token"; }

util::Error decode_error(const util::Error& detail) {
    return util::Error("Failed to decode the stored pairing key: " + detail.message());
}

util::Error not_utf8(std::string_view what) {
    return util::Error(fmt::format("The Secret Service returned a {} that is not valid UTF-8 text", what))
        .with_code(EILSEQ);
}

// Removes a file that may hold an older copy of a secret; one that is not there is no error.
util::Status remove_copy(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return std::unexpected(os_error("Failed to remove the older copy of a secret at", file, errno));
    return {};
}

// Removes the secret's copies in the legacy folders (never read when the vault is files only).
util::Status remove_legacy_copies(std::string_view file_name) {
    if (files_only()) return {};
    for (const auto& legacy : {legacy_gemini_vault_dir(), paths::container_legacy_vault_dir()})
        if (auto removed = remove_copy(legacy / std::string(file_name)); !removed) return removed;
    return {};
}

// Stores a pairing key in the Secret Service, or in a vault file when it is unavailable (or when
// the vault is files only). Older copies are kept: a key of an id is the same key wherever it is.
util::Status store_pairing_secret(const std::string& account, std::string_view file_name, std::string_view value,
                                  std::string_view success_log, std::string_view fallback_log) {
    if (!files_only() && secret_service_store(kPairingService, account, value)) {
        util::log_info(kLogTarget, success_log);
        return {};
    }
    if (!files_only()) util::log_warn(kLogTarget, fallback_log);
    if (auto written = write_file(file_name, value); !written) return std::unexpected(written.error());
    return {};
}

// A token's two homes: the Secret Service item of `service` and `account`, and the vault file
// `file_name` (which ends in "token").
struct TokenHome {
    std::string_view service;
    std::string account;
    std::string file_name;
    std::string_view what;  // "vendor token", "connector token"
};

TokenHome vendor_home(std::string_view vendor_id) {
    return {kVendorService, vendor_account(vendor_id), std::string(vendor_id) + ".token", "vendor token"};
}
TokenHome connector_home(std::string_view connector_id) {
    return {kConnectorService, connector_account(connector_id), connector_file(connector_id), "connector token"};
}

// Where the newest copy of a token is.
//
// Reads look in the Secret Service first. A token stored while the Secret Service does not answer
// goes to its file, and the older item the Secret Service holds cannot be removed then; a token
// stored in the Secret Service may leave an older file that cannot be removed. Either way the
// newest token must be the one read, whether the Secret Service answers or not, until the older
// copy is gone. So a store writes a small owner-only record beside the token files: "<id>.place"
// for a vendor, "<id>.connector-place" for a connector (as long as the token's file name, so it
// fits wherever that fits; never taken for a token file). It names the home of the newest copy
// and the homes known to hold an older one. Reads follow it and settle it: they remove the older
// copy once they can (the item once the Secret Service answers again, the file once it can be
// removed). A token without a record (stored by an older version) is read as before.
//
// A record naming the file as the newest home also says that the Secret Service has not yet been
// seen without an item: it is cleared once the item is removed (or was never there). "older"
// holding "secret_service" means the Secret Service is known to hold an older copy (the vault
// stored one there and has not removed it since).
enum class Home { SecretService, File };

struct Place {
    Home newest = Home::File;
    bool older_in_keyring = false;
    bool older_in_file = false;

    // Whether the Secret Service may hold a copy that this vault put there.
    [[nodiscard]] bool keyring_held() const { return newest == Home::SecretService || older_in_keyring; }
};

// The token records held by the threads of this process, by token file name.
struct HeldRecords {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string, std::less<>> names;
};

HeldRecords& held_records() {
    static HeldRecords held;
    return held;
}

// Where a token's lock lies in the lock file: one byte of its own, placed by the token's file
// name (a 64-bit FNV-1a hash). Two names that meet on one byte only share a lock.
off_t lock_offset(std::string_view token_file) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : token_file) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return static_cast<off_t>(hash & ((std::uint64_t{1} << 62) - 1));
}

// Holds one token's record still while it is read, settled and written: against the other
// threads, and against the other processes of the same vault folder (the daemon and the window
// both read and settle tokens), so that a settle never removes an item that a store has just put
// in place of the older one. Only that token is held: a store that waits on the keyring (an
// unlock prompt) holds up no other token. Across processes the lock is a byte of
// ".token-records.lock" locked through its open file description, so one file serves every token
// and a thread's lock is its own. With `create` the vault folder is made when missing; without,
// a missing folder (which holds no record) is left missing and only the threads are held.
class PlaceLock {
public:
    PlaceLock(std::string_view token_file, bool create) : name_(token_file) {
        {
            HeldRecords& held = held_records();
            std::unique_lock lock(held.mutex);
            held.released.wait(lock, [&] { return !held.names.contains(name_); });
            held.names.insert(name_);
        }
        const std::filesystem::path dir = vault_dir();
        if (create && !create_vault_folder(dir)) return;
        const std::filesystem::path path = dir / ".token-records.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        struct flock range{};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = lock_offset(token_file);
        range.l_len = 1;
        while (::fcntl(fd_, F_OFD_SETLKW, &range) != 0 && errno == EINTR) {
        }
    }
    ~PlaceLock() {
        if (fd_ >= 0) ::close(fd_);
        HeldRecords& held = held_records();
        {
            const std::lock_guard lock(held.mutex);
            held.names.erase(name_);
        }
        held.released.notify_all();
    }
    PlaceLock(const PlaceLock&) = delete;
    PlaceLock& operator=(const PlaceLock&) = delete;

private:
    std::string name_;
    int fd_ = -1;
};

std::string place_file_name(std::string_view token_file) {
    constexpr std::string_view kToken = "token";
    return std::string(token_file.substr(0, token_file.size() - kToken.size())) + "place";
}

// The token's record; absent when there is none, or when it cannot be read (a token is then read
// as an older version reads it).
std::optional<Place> read_place(std::string_view token_file) {
    const std::filesystem::path path = vault_dir() / place_file_name(token_file);
    if (!metadata_readable(path)) return std::nullopt;
    auto text = read_text_file(path);
    const auto value = text ? util::Json::parse(text->view(), nullptr, false) : util::Json();
    if (!value.is_object() || !value.contains("newest") || !value["newest"].is_string()) {
        util::log_warn(kLogTarget, fmt::format("Ignoring the unreadable token record {}", util::quoted(path)));
        return std::nullopt;
    }
    Place place;
    const std::string newest = value["newest"].get<std::string>();
    if (newest == "secret_service") place.newest = Home::SecretService;
    else if (newest == "file") place.newest = Home::File;
    else {
        util::log_warn(kLogTarget, fmt::format("Ignoring the unreadable token record {}", util::quoted(path)));
        return std::nullopt;
    }
    if (value.contains("older") && value["older"].is_array()) {
        for (const auto& older : value["older"]) {
            if (!older.is_string()) continue;
            if (older.get<std::string>() == "secret_service") place.older_in_keyring = true;
            if (older.get<std::string>() == "file") place.older_in_file = true;
        }
    }
    return place;
}

util::Status write_place(std::string_view token_file, const Place& place) {
    util::Json value = util::Json::object();
    value["newest"] = place.newest == Home::SecretService ? "secret_service" : "file";
    util::Json older = util::Json::array();
    if (place.older_in_keyring) older.push_back("secret_service");
    if (place.older_in_file) older.push_back("file");
    value["older"] = std::move(older);
    if (auto written = write_file(place_file_name(token_file), util::dump(value)); !written)
        return std::unexpected(written.error());
    return {};
}

util::Status clear_place(std::string_view token_file) {
    const std::filesystem::path path = vault_dir() / place_file_name(token_file);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return std::unexpected(os_error("Failed to remove the token record", path, errno));
    return {};
}

util::Error older_item_stays(const TokenHome& home) {
    return util::Error(fmt::format("Failed to remove the older copy of a secret from the Secret Service ({}, {}): "
                                   "it did not answer; the copy is removed once it answers",
                                   home.service, home.account));
}

// A Secret Service that lets a removal run into secret-tool's time limit (it hangs, or waits on
// an unlock prompt) would hold every read of a token for that long again, and its lock with it.
// So after such a removal the reads of that token leave the older item alone for a while; they
// take the file meanwhile, as the record says, and the daemon's start and the next store still
// remove the item.
constexpr auto kSlowKeyringRest = std::chrono::minutes(1);

struct SlowRemovals {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> since;
};

SlowRemovals& slow_removals() {
    static SlowRemovals slow;
    return slow;
}

bool resting(std::string_view token_file) {
    SlowRemovals& slow = slow_removals();
    const std::lock_guard lock(slow.mutex);
    const auto it = slow.since.find(token_file);
    if (it == slow.since.end()) return false;
    if (std::chrono::steady_clock::now() - it->second < kSlowKeyringRest) return true;
    slow.since.erase(it);
    return false;
}

// Removes the older item from the Secret Service; remembers a removal that ran out of time.
bool remove_older_item(const TokenHome& home) {
    const auto start = std::chrono::steady_clock::now();
    const bool removed = secret_service_delete(home.service, home.account);
    const auto end = std::chrono::steady_clock::now();
    SlowRemovals& slow = slow_removals();
    const std::lock_guard lock(slow.mutex);
    if (!removed && end - start >= secret_tool_time_limit()) slow.since.insert_or_assign(home.file_name, end);
    else slow.since.erase(home.file_name);
    return removed;
}

// Removes the older copy the record names where that can be done now; answers the record as it
// stands afterwards (absent once nothing is left to settle). Called with a PlaceLock held. With
// `from_a_read`, an item whose last removal ran out of time is left for now.
std::optional<Place> settle(const TokenHome& home, Place place, bool from_a_read = false) {
    if (place.newest == Home::File) {
        if (from_a_read && resting(home.file_name)) return place;
        if (!remove_older_item(home)) return place;
        if (auto cleared = clear_place(home.file_name); !cleared) {
            util::log_warn(kLogTarget, cleared.error().message());
            return place;
        }
        if (place.older_in_keyring)
            util::log_info(kLogTarget, fmt::format("Removed the older copy of the {} {} from the Secret Service",
                                                   home.what, home.account));
        return std::nullopt;
    }
    if (place.older_in_file) {
        const std::filesystem::path file = vault_dir() / home.file_name;
        if (!remove_copy(file)) return place;
        place.older_in_file = false;
        // Should the record keep naming the file, the next read removes nothing and writes it again.
        if (auto written = write_place(home.file_name, place); !written)
            util::log_warn(kLogTarget, written.error().message());
        else
            util::log_info(kLogTarget, fmt::format("Removed the older copy of the {} at {}", home.what,
                                                   util::quoted(file)));
    }
    return place;
}

// Stores the token in the Secret Service, or in its vault file when the Secret Service does not
// accept it (or when the vault is files only), and records which home holds it. A token replaces
// every older copy of it: the one in the other home and those of the legacy folders, which a read
// would otherwise bring back once the new one is lost. A copy that cannot be removed is reported
// beside the stored token (StoredAt::older_copies_removed); the record keeps reads on the new
// token until the older copy is gone.
util::Result<StoredAt> store_token(const TokenHome& home, std::string_view value, std::string_view success_log,
                                   std::string_view fallback_log) {
    StoredAt stored;
    if (files_only()) {
        auto written = write_file(home.file_name, value);
        if (!written) return std::unexpected(written.error());
        stored.file = std::move(*written);
        return stored;
    }
    const PlaceLock lock(home.file_name, true);
    const std::optional<Place> prior = read_place(home.file_name);
    util::Status older;
    if (secret_service_store(home.service, home.account, value)) {
        util::log_info(kLogTarget, success_log);
        Place place{.newest = Home::SecretService};
        if (auto removed = remove_copy(vault_dir() / home.file_name); !removed) {
            place.older_in_file = true;
            older = std::move(removed);
        }
        // Without the record reads still find the new item first while the Secret Service answers.
        // An older record must not stay in its place: one naming the file would have the next
        // read remove the new item. Removing it frees room, so it works on a full disk too.
        if (auto recorded = write_place(home.file_name, place); !recorded) {
            util::log_warn(kLogTarget, recorded.error().message());
            if (auto cleared = clear_place(home.file_name); !cleared)
                util::log_warn(kLogTarget, cleared.error().message());
            if (older) older = std::move(recorded);
        }
    } else {
        util::log_warn(kLogTarget, fallback_log);
        auto written = write_file(home.file_name, value);
        if (!written) return std::unexpected(written.error());
        stored.file = std::move(*written);
        if (secret_service_delete(home.service, home.account)) {
            // The Secret Service answered and holds no copy: the file alone holds the token.
            if (auto cleared = clear_place(home.file_name); !cleared) older = std::move(cleared);
        } else {
            // The item the Secret Service may hold is removed once it answers; until then reads
            // take the file. Only an item this vault is known to have put there is said to stay:
            // a Secret Service that never answered holds none.
            const bool known = prior && prior->keyring_held();
            if (known) older = util::fail(older_item_stays(home));
            if (auto recorded = write_place(home.file_name, Place{.newest = Home::File, .older_in_keyring = known});
                !recorded) {
                // An older record naming the Secret Service would keep reads on the older item, or
                // on nothing while it is silent; without one a silent Secret Service leaves reads
                // to the new file.
                util::log_warn(kLogTarget, recorded.error().message());
                if (auto cleared = clear_place(home.file_name); !cleared)
                    util::log_warn(kLogTarget, cleared.error().message());
                if (known) older = std::move(recorded);
            }
        }
    }
    auto legacy = remove_legacy_copies(home.file_name);
    if (older) older = std::move(legacy);
    stored.older_copies_removed = std::move(older);
    return stored;
}

// The token from the home its record names, or (without a record) from the Secret Service first
// and then the vault file and the legacy folders.
util::Result<std::optional<std::string>> load_token(const TokenHome& home) {
    if (files_only()) return read_vault_file_with_migration(home.file_name);
    std::optional<Place> place;
    bool newest_in_file = false;
    // Most tokens have no record, or one that is settled: only a record is waited for.
    if (metadata_readable(vault_dir() / place_file_name(home.file_name))) {
        const PlaceLock lock(home.file_name, false);
        place = read_place(home.file_name);
        newest_in_file = place && place->newest == Home::File;
        if (place) place = settle(home, *place, true);
    }
    // Any copy in the Secret Service or in a legacy folder is older than the file.
    const auto read_newest_file = [&]() -> util::Result<std::optional<std::string>> {
        const std::filesystem::path file = vault_dir() / home.file_name;
        if (!metadata_readable(file)) return std::optional<std::string>();
        auto text = read_text_file(file);
        if (!text) return std::unexpected(text.error());
        return std::optional<std::string>(std::string(text->view()));
    };
    if (newest_in_file) return read_newest_file();
    // The lookup holds no lock: a store may put a newer token in the file meanwhile (the Secret
    // Service did not answer it, and still holds the older item). Its record says so once it is
    // done, and the file is read instead.
    if (auto output = secret_service_read(home.service, home.account)) {
        if (const auto now = read_place(home.file_name); now && now->newest == Home::File) return read_newest_file();
        if (!util::valid_utf8(output->view())) return std::unexpected(not_utf8(home.what));
        return std::optional<std::string>(util::trim_unicode(output->view()));
    }
    if (!place) return read_vault_file_with_migration(home.file_name);
    // The newest copy is in the Secret Service, which did not answer: a file is older.
    if (place->older_in_file)
        return util::fail(fmt::format("The {} is kept in the Secret Service, which did not answer; the older copy at "
                                      "{} is not used",
                                      home.what, util::quoted(vault_dir() / home.file_name)));
    return std::optional<std::string>();
}

// Removes the token from every home. An item of a Secret Service that does not answer cannot be
// removed then: the record keeps reads away from it, and it is removed once the Secret Service
// answers; one the vault is known to have put there is reported.
util::Status delete_token(const TokenHome& home) {
    util::Status kept;
    if (!files_only()) {
        const PlaceLock lock(home.file_name, false);
        const std::optional<Place> prior = read_place(home.file_name);
        if (secret_service_delete(home.service, home.account)) {
            if (auto cleared = clear_place(home.file_name); !cleared) kept = std::move(cleared);
        } else if (prior) {
            kept = write_place(home.file_name, Place{.newest = Home::File, .older_in_keyring = prior->keyring_held()});
            if (kept && prior->keyring_held()) kept = util::fail(older_item_stays(home));
        }
    }
    if (auto removed = remove_copy(vault_dir() / home.file_name); !removed) return removed;
    if (auto removed = remove_legacy_copies(home.file_name); !removed) return removed;
    return kept;
}

// The ids of the paired clients, kept beside the keys (they are not secret), so that a connection
// naming an id that was never paired is refused without asking the keyring.
constexpr std::string_view kPairedIndexFile = "paired-clients.json";

std::mutex& index_mutex() {
    static std::mutex m;
    return m;
}

// The recorded ids; none when the index is missing or unreadable.
std::vector<std::string> read_paired_index() {
    const std::filesystem::path path = vault_dir() / std::string(kPairedIndexFile);
    if (!metadata_readable(path)) return {};
    auto text = read_text_file(path);
    if (!text) return {};
    const auto value = util::Json::parse(text->view(), nullptr, false);
    std::vector<std::string> ids;
    if (!value.is_array()) return ids;
    for (const auto& id : value)
        if (id.is_string()) ids.push_back(id.get<std::string>());
    return ids;
}

// Records or forgets the id; answers whether the index changed.
util::Result<bool> change_paired_index(std::string_view client_id, bool present) {
    std::lock_guard lock(index_mutex());
    auto ids = read_paired_index();
    const auto it = std::find(ids.begin(), ids.end(), client_id);
    if ((it != ids.end()) == present) return false;
    if (present) ids.emplace_back(client_id);
    else ids.erase(it);
    const util::Json value(ids);
    if (auto written = write_file(kPairedIndexFile, util::dump(value)); !written)
        return std::unexpected(written.error());
    return true;
}

}  // namespace

// Writes through a fresh temporary file that is created 0600 (never readable by others) and then
// renamed over the target, so a reader sees either the old or the new secret, never a mix.
util::Result<std::filesystem::path> write_owner_only_file(const std::filesystem::path& dir, std::string_view file_name,
                                                          std::string_view content) {
    if (auto ok = create_vault_folder(dir); !ok) return std::unexpected(ok.error());
    const std::filesystem::path target = dir / std::string(file_name);

    std::array<unsigned char, 8> random{};
    randombytes_buf(random.data(), random.size());
    std::string suffix;
    for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
    const std::filesystem::path temp = dir / (".vault-" + suffix + ".tmp");

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error("Failed to write vault file", target, errno));
    auto fail_with = [&](std::string what, int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(os_error(std::move(what), target, err));
    };
    if (auto ok = write_all(fd, content); !ok) return fail_with("Failed to write vault file", ok.error().code());
    // The umask may have taken bits away; the file is owner read and write exactly.
    if (::fchmod(fd, 0600) != 0) return fail_with("Failed to set permissions of vault file", errno);
    if (::fsync(fd) != 0) return fail_with("Failed to write vault file", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error("Failed to write vault file", target, err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error("Failed to write vault file", target, err));
    }
    return target;
}

std::filesystem::path vault_dir() {
    if (auto custom = util::env_text("VELKOR_VAULT_DIR")) return std::filesystem::path(*custom);
    return paths::xdg_data_dir() / "vault";
}

std::filesystem::path legacy_gemini_vault_dir() {
    return paths::home_dir() / ".gemini" / "antigravity" / "velkor-vault";
}

util::Status check_client_id(std::string_view client_id) {
    // Checked first: a refused id of any length is not repeated in the message.
    if (client_id.size() > kMaxClientIdBytes)
        return util::fail(fmt::format("Invalid client id of {} bytes: an id must name a file inside the vault folder, "
                                      "so it may hold at most {} bytes",
                                      client_id.size(), kMaxClientIdBytes));
    if (auto ok = check_id("client id", client_id); !ok) return ok;
    if (client_id.empty() || client_id == "." || client_id == "..")
        return util::fail(fmt::format("Invalid client id {}: an id must name a file inside the vault folder",
                                      util::quoted(client_id)));
    return {};
}

util::Result<std::optional<SecretBytes>> get_paired_key(std::string_view client_id) {
    if (auto ok = check_client_id(client_id); !ok) return std::unexpected(ok.error());
    if (!files_only()) {
        if (auto output = secret_service_read(kPairingService, pairing_account(client_id))) {
            if (!util::valid_utf8(output->view())) return std::unexpected(not_utf8("pairing key"));
            auto key = base64_decode(util::trim_unicode(output->view()));
            if (!key) return std::unexpected(decode_error(key.error()));
            if (key->size() == kPairingKeySize) return std::optional<SecretBytes>(std::move(*key));
        }
    }
    auto text = read_with_migration(std::string(client_id) + ".key");
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<SecretBytes>();
    auto key = base64_decode((*text)->view());
    if (!key) return std::unexpected(decode_error(key.error()));
    if (key->size() != kPairingKeySize) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(std::move(*key));
}

util::Status store_paired_key(std::string_view client_id, std::span<const unsigned char> key) {
    if (auto ok = check_client_id(client_id); !ok) return ok;
    if (key.size() != kPairingKeySize)
        return util::fail(fmt::format("A pairing key must be {} bytes, not {}", kPairingKeySize, key.size()));
    // Recorded first: an id recorded without a key finds none, a key without its id is unreachable.
    // A key that cannot be stored takes a new record back, so a failed store leaves the vault as
    // it was (an older key of the id stays, as the file is replaced in one step).
    auto recorded = change_paired_index(client_id, true);
    if (!recorded) return std::unexpected(recorded.error());
    std::string encoded = base64_encode(key);
    auto stored = store_pairing_secret(
        pairing_account(client_id), std::string(client_id) + ".key", encoded,
        fmt::format("Successfully stored pairing key for client {} in Secret Service", client_id),
        fmt::format("Secret Service unavailable or failed. Falling back to local secure directory storage for "
                    "client {}",
                    client_id));
    wipe(encoded);
    if (!stored) {
        if (*recorded) (void)change_paired_index(client_id, false);
        return std::unexpected(stored.error());
    }
    return {};
}

util::Status delete_paired_key(std::string_view client_id) {
    if (auto ok = check_id("client id", client_id); !ok) return ok;
    if (!files_only()) (void)secret_service_delete(kPairingService, pairing_account(client_id));
    const std::filesystem::path file = vault_dir() / (std::string(client_id) + ".key");
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return std::unexpected(os_error("Failed to remove vault file", file, errno));
    if (auto forgotten = change_paired_index(client_id, false); !forgotten) return std::unexpected(forgotten.error());
    return {};
}

bool is_paired_client(std::string_view client_id) {
    if (!check_client_id(client_id)) return false;
    const std::string key_file = std::string(client_id) + ".key";
    if (metadata_readable(vault_dir() / key_file)) return true;
    if (!files_only()) {
        for (const auto& legacy : {legacy_gemini_vault_dir(), paths::container_legacy_vault_dir()})
            if (metadata_readable(legacy / key_file)) return true;
    }
    std::lock_guard lock(index_mutex());
    const auto ids = read_paired_index();
    return std::find(ids.begin(), ids.end(), client_id) != ids.end();
}

util::Result<std::optional<std::string>> load_vendor_token(std::string_view vendor_id) {
    if (auto ok = check_id("vendor id", vendor_id); !ok) return std::unexpected(ok.error());
    return load_token(vendor_home(vendor_id));
}

util::Result<StoredAt> store_vendor_token(std::string_view vendor_id, std::string_view token) {
    if (auto ok = check_id("vendor id", vendor_id); !ok) return std::unexpected(ok.error());
    return store_token(
        vendor_home(vendor_id), token, fmt::format("Successfully stored token for vendor {} in Secret Service", vendor_id),
        fmt::format("Secret Service unavailable or failed. Falling back to local secure directory storage for "
                    "vendor {}",
                    vendor_id));
}

util::Status delete_vendor_token(std::string_view vendor_id) {
    if (auto ok = check_id("vendor id", vendor_id); !ok) return ok;
    return delete_token(vendor_home(vendor_id));
}

util::Result<std::optional<std::string>> load_connector_token(std::string_view connector_id) {
    if (auto ok = check_id("connector id", connector_id); !ok) return std::unexpected(ok.error());
    return load_token(connector_home(connector_id));
}

util::Result<StoredAt> store_connector_token(std::string_view connector_id, std::string_view token) {
    if (auto ok = check_id("connector id", connector_id); !ok) return std::unexpected(ok.error());
    return store_token(
        connector_home(connector_id), token,
        fmt::format("Successfully stored token for connector {} in Secret Service", connector_id),
        fmt::format("Secret Service unavailable or failed. Falling back to local secure directory storage for "
                    "connector {}",
                    connector_id));
}

void settle_older_copies() {
    if (files_only()) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(vault_dir(), ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::optional<TokenHome> home;
        constexpr std::string_view kConnectorPlace = ".connector-place";
        constexpr std::string_view kVendorPlace = ".place";
        if (name.ends_with(kConnectorPlace)) {
            const std::string id = name.substr(0, name.size() - kConnectorPlace.size());
            if (check_id("connector id", id)) home = connector_home(id);
        } else if (name.ends_with(kVendorPlace)) {
            const std::string id = name.substr(0, name.size() - kVendorPlace.size());
            if (check_id("vendor id", id)) home = vendor_home(id);
        }
        if (!home) continue;
        const PlaceLock lock(home->file_name, false);
        if (auto place = read_place(home->file_name)) (void)settle(*home, *place);
    }
}

namespace {

// A vendor's file is "<id>.token", a connector's "<id>.connector-token".
bool is_token_file(std::string_view name) {
    return !name.starts_with('.') && (name.ends_with(".token") || name.ends_with(".connector-token"));
}

void add_token_files(const std::filesystem::path& dir, std::vector<std::string>& tokens) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (!is_token_file(name) || !it->is_regular_file(type_ec)) continue;
        auto text = read_text_file(it->path());
        if (text) tokens.emplace_back(text->view());
    }
}

}  // namespace

std::vector<std::string> tokens_in_files() {
    std::vector<std::string> tokens;
    add_token_files(vault_dir(), tokens);
    if (!files_only()) {
        for (const auto& legacy : {legacy_gemini_vault_dir(), paths::container_legacy_vault_dir()})
            add_token_files(legacy, tokens);
    }
    return tokens;
}

std::vector<std::string> tokens_in_keyring() {
    std::vector<std::string> tokens;
    if (files_only()) return tokens;
    for (const std::string_view service : {kVendorService, kConnectorService}) {
        auto secrets = secret_service_read_all(service);
        if (!secrets) continue;
        for (const auto& secret : *secrets) {
            if (util::valid_utf8(secret.view())) tokens.emplace_back(util::trim_unicode(secret.view()));
        }
    }
    return tokens;
}

util::Result<std::optional<std::string>> read_vault_file_with_migration(std::string_view file_name) {
    auto text = read_with_migration(file_name);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*text)->view()));
}

util::Result<std::filesystem::path> write_vault_file(std::string_view file_name, std::string_view content) {
    return write_file(file_name, content);
}

}  // namespace velkor::vault
