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
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// What a store does with the copies of the secret it replaces.
enum class OlderCopies { Kept, Removed };

// Stores in the Secret Service, or in a vault file when it is unavailable (or when the vault is
// files only). A token replaces every older copy of it (OlderCopies::Removed): the one in the
// other home (a vault file beside a Secret Service item, or an item beside a file) and those of
// the legacy folders, which a read would otherwise bring back once the new one is lost. A copy
// that cannot be removed is reported beside the stored secret (StoredAt::older_copies_removed);
// an item of a Secret Service that does not answer cannot be removed, nor read while it does not
// answer.
util::Result<StoredAt> store_secret(std::string_view service, const std::string& account, std::string_view file_name,
                                    std::string_view value, std::string_view success_log, std::string_view fallback_log,
                                    OlderCopies older = OlderCopies::Removed) {
    StoredAt stored;
    const bool remove = older == OlderCopies::Removed;
    if (!files_only() && secret_service_store(service, account, value)) {
        util::log_info(kLogTarget, success_log);
        if (remove) stored.older_copies_removed = remove_copy(vault_dir() / std::string(file_name));
    } else {
        if (!files_only()) util::log_warn(kLogTarget, fallback_log);
        auto written = write_file(file_name, value);
        if (!written) return std::unexpected(written.error());
        stored.file = std::move(*written);
        if (remove && !files_only()) (void)secret_service_delete(service, account);
    }
    if (remove && stored.older_copies_removed) stored.older_copies_removed = remove_legacy_copies(file_name);
    return stored;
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
    auto stored = store_secret(
        kPairingService, pairing_account(client_id), std::string(client_id) + ".key", encoded,
        fmt::format("Successfully stored pairing key for client {} in Secret Service", client_id),
        fmt::format("Secret Service unavailable or failed. Falling back to local secure directory storage for "
                    "client {}",
                    client_id),
        OlderCopies::Kept);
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
    if (!files_only()) {
        if (auto output = secret_service_read(kVendorService, vendor_account(vendor_id))) {
            if (!util::valid_utf8(output->view())) return std::unexpected(not_utf8("vendor token"));
            return std::optional<std::string>(util::trim_unicode(output->view()));
        }
    }
    return read_vault_file_with_migration(std::string(vendor_id) + ".token");
}

util::Result<StoredAt> store_vendor_token(std::string_view vendor_id, std::string_view token) {
    if (auto ok = check_id("vendor id", vendor_id); !ok) return std::unexpected(ok.error());
    return store_secret(
        kVendorService, vendor_account(vendor_id), std::string(vendor_id) + ".token", token,
        fmt::format("Successfully stored token for vendor {} in Secret Service", vendor_id),
        fmt::format("Secret Service unavailable or failed. Falling back to local secure directory storage for "
                    "vendor {}",
                    vendor_id));
}

util::Status delete_vendor_token(std::string_view vendor_id) {
    if (auto ok = check_id("vendor id", vendor_id); !ok) return ok;
    const std::string file_name = std::string(vendor_id) + ".token";
    if (!files_only()) (void)secret_service_delete(kVendorService, vendor_account(vendor_id));
    if (auto removed = remove_copy(vault_dir() / file_name); !removed) return removed;
    return remove_legacy_copies(file_name);
}

util::Result<std::optional<std::string>> load_connector_token(std::string_view connector_id) {
    if (auto ok = check_id("connector id", connector_id); !ok) return std::unexpected(ok.error());
    if (!files_only()) {
        if (auto output = secret_service_read(kConnectorService, connector_account(connector_id))) {
            if (!util::valid_utf8(output->view())) return std::unexpected(not_utf8("connector token"));
            return std::optional<std::string>(util::trim_unicode(output->view()));
        }
    }
    return read_vault_file_with_migration(connector_file(connector_id));
}

util::Result<StoredAt> store_connector_token(std::string_view connector_id, std::string_view token) {
    if (auto ok = check_id("connector id", connector_id); !ok) return std::unexpected(ok.error());
    return store_secret(
        kConnectorService, connector_account(connector_id), connector_file(connector_id), token,
        fmt::format("Successfully stored token for connector {} in Secret Service", connector_id),
        fmt::format("Secret Service unavailable or failed. Falling back to local secure directory storage for "
                    "connector {}",
                    connector_id));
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
