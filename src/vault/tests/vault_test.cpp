// The key vault against the real Secret Service (under the wrapper script) and against its file
// fallback (no Secret Service reachable): the same cases, with the expectations that differ
// between the two spelled out.

#include "vault/tests/test_env.hpp"

#include "paths/paths.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "vault/base64.hpp"
#include "vault/vault.hpp"
#include "vault/secret_service.hpp"
#include "../../../tests/support/heap_watch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <future>

namespace velkor::vault {
namespace {

using test::files_below;
using test::mode_of;
using test::read_file;
using test::ScopedEnv;
using test::StandInSecretTool;
using test::TempDir;
using test::unique_id;
using test::with_secret_service;
using test::write_file;

std::string base64_of(std::size_t n, unsigned char fill) {
    std::vector<unsigned char> bytes(n, fill);
    return base64_encode(bytes);
}

std::array<unsigned char, 32> random_key() {
    std::array<unsigned char, 32> key{};
    randombytes_buf(key.data(), key.size());
    return key;
}

// Looks an item up with the real secret-tool, past any stand-in.
std::optional<std::string> real_lookup(const std::string& service, const std::string& account) {
    util::ProcessOptions options;
    options.argv = {"/usr/bin/secret-tool", "lookup", "service", service, "account", account};
    auto run = util::run_output(options);
    if (!run || !run->status.success()) return std::nullopt;
    return run->out;
}

class VaultTest : public ::testing::Test {
protected:
    TempDir root;
    ScopedEnv home{"HOME", (root.path() / "home").string()};
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv vault_env{"VELKOR_VAULT_DIR", std::nullopt};
    StandInSecretTool tool{root.path() / "tool"};

    std::filesystem::path home_dir() const { return root.path() / "home"; }
    std::filesystem::path default_vault() const { return home_dir() / ".local/share/VELKOR/vault"; }
    std::filesystem::path gemini_dir() const { return home_dir() / ".gemini/antigravity/velkor-vault"; }
    std::filesystem::path container_dir() const { return paths::container_legacy_vault_dir(); }
};

TEST_F(VaultTest, VaultFolderFollowsTheEnvironment) {
    EXPECT_EQ(vault_dir(), default_vault());
    {
        ScopedEnv x("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(vault_dir(), std::filesystem::path("/srv/data/VELKOR/vault"));
    }
    {
        ScopedEnv x("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(vault_dir(), default_vault());
    }
    {
        ScopedEnv v("VELKOR_VAULT_DIR", "/elsewhere/vault");
        EXPECT_EQ(vault_dir(), std::filesystem::path("/elsewhere/vault"));
    }
    {
        ScopedEnv v("VELKOR_VAULT_DIR", "");
        EXPECT_EQ(vault_dir(), std::filesystem::path());
    }
    {
        // Not valid text: counts as not set.
        ScopedEnv v("VELKOR_VAULT_DIR", "/bad\xff");
        EXPECT_EQ(vault_dir(), default_vault());
    }
    EXPECT_EQ(legacy_gemini_vault_dir(), gemini_dir());
}

TEST_F(VaultTest, FilesOnlyVaultStoresTokenFileWithoutChildProcess) {
    const auto dir = root.path() / "files-only" / "vault";
    ScopedEnv v("VELKOR_VAULT_DIR", dir.string());
    ::umask(022);
    const std::string vendor = unique_id("deepseek");
    const auto stored = store_vendor_token(vendor, "  sk-files-only\t\n");
    ASSERT_TRUE(stored);

    const auto file = dir / (vendor + ".token");
    EXPECT_EQ(stored->file, file);  // the caller is told where it went
    EXPECT_EQ(read_file(file), "  sk-files-only\t\n");  // stored unchanged, no line end added
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(files_below(dir), std::vector<std::string>{vendor + ".token"});  // no temporary left

    auto token = load_vendor_token(vendor);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, std::optional<std::string>("sk-files-only"));

    const auto key = random_key();
    ASSERT_TRUE(store_paired_key("phone", key));
    auto got = get_paired_key("phone");
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), (*got)->data()));
    ASSERT_TRUE(delete_paired_key("phone"));
    EXPECT_FALSE(std::filesystem::exists(dir / "phone.key"));

    EXPECT_TRUE(tool.runs().empty()) << tool.log_bytes();
    if (with_secret_service()) {
        EXPECT_FALSE(real_lookup("VELKOR-VendorVault", "velkor-vendor-" + vendor));
    }
}

TEST_F(VaultTest, FilesOnlyVaultNeverReadsLegacyFolders) {
    ScopedEnv v("VELKOR_VAULT_DIR", (root.path() / "vault").string());
    write_file(gemini_dir() / "antigravity.token", "legacy-token");
    write_file(container_dir() / "antigravity.token", "legacy-token");
    write_file(gemini_dir() / "phone.key", base64_of(32, 7));

    auto token = load_vendor_token("antigravity");
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::nullopt);
    auto key = get_paired_key("phone");
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "vault"));
    EXPECT_TRUE(tool.runs().empty());
}

TEST_F(VaultTest, EmptyVaultDirUsesTheCurrentFolder) {
    ScopedEnv v("VELKOR_VAULT_DIR", "");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    const bool stored = static_cast<bool>(store_vendor_token("local", "tok"));
    auto token = load_vendor_token("local");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(stored);
    EXPECT_EQ(read_file(root.path() / "local.token"), "tok");
    EXPECT_EQ(mode_of(root.path() / "local.token"), 0600u);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::optional<std::string>("tok"));
}

TEST_F(VaultTest, LegacySecretsAreMigratedOnceFoundAndLeftInPlace) {
    struct Case {
        const char* name;
        bool in_gemini;
        bool in_container;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"gemini only", true, false, "from-gemini"},
        {"container only", false, true, "from-container"},
        {"gemini wins over container", true, true, "from-gemini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vendor = unique_id("vendor");
        if (c.in_gemini) write_file(gemini_dir() / (vendor + ".token"), "\u00a0 from-gemini\n");
        if (c.in_container) write_file(container_dir() / (vendor + ".token"), " from-container\r\n");

        auto token = load_vendor_token(vendor);
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, std::optional<std::string>(c.expected));
        const auto copy = default_vault() / (vendor + ".token");
        EXPECT_EQ(read_file(copy), c.expected);
        EXPECT_EQ(mode_of(copy), 0600u);
        EXPECT_EQ(mode_of(default_vault()), 0700u);
        if (c.in_gemini) {
            EXPECT_TRUE(std::filesystem::exists(gemini_dir() / (vendor + ".token")));
        }
        if (c.in_container) {
            EXPECT_TRUE(std::filesystem::exists(container_dir() / (vendor + ".token")));
        }

        // The vault copy now answers, even after the legacy file is gone.
        std::filesystem::remove_all(gemini_dir());
        std::filesystem::remove_all(container_dir());
        token = load_vendor_token(vendor);
        ASSERT_TRUE(token);
        EXPECT_EQ(*token, std::optional<std::string>(c.expected));
    }
    auto none = read_vault_file_with_migration("nothing.token");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(VaultTest, PairingKeyFileContents) {
    struct Case {
        const char* name;
        std::string content;
        enum { Key, Absent, Error } outcome;
    };
    const std::vector<Case> cases = {
        {"32 bytes", base64_of(32, 1), Case::Key},
        {"32 bytes with white space", "\n  " + base64_of(32, 1) + " \n", Case::Key},
        {"31 bytes", base64_of(31, 1), Case::Absent},
        {"33 bytes", base64_of(33, 1), Case::Absent},
        {"empty file", "", Case::Absent},
        {"not Base64", "not base64!", Case::Error},
        {"missing padding", base64_of(32, 1).substr(0, 43), Case::Error},
        {"trailing bits", base64_of(32, 1).substr(0, 42) + "B=", Case::Error},
        {"URL-safe alphabet", std::string(42, '-') + "A=", Case::Error},
        {"not UTF-8", "\xff\xfe", Case::Error},
    };
    for (const bool files_only : {false, true}) {
        std::optional<ScopedEnv> v;
        if (files_only) v.emplace("VELKOR_VAULT_DIR", (root.path() / "fo").string());
        const auto dir = vault_dir();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (files_only ? " (files only)" : ""));
            const std::string client = unique_id("client");
            write_file(dir / (client + ".key"), c.content);
            auto got = get_paired_key(client);
            switch (c.outcome) {
                case Case::Key:
                    ASSERT_TRUE(got) << got.error().message();
                    ASSERT_TRUE(*got);
                    EXPECT_EQ((*got)->size(), 32u);
                    EXPECT_EQ((*got)->data()[31], 1);
                    break;
                case Case::Absent:
                    ASSERT_TRUE(got) << got.error().message();
                    EXPECT_FALSE(*got);
                    break;
                case Case::Error:
                    EXPECT_FALSE(got);
                    break;
            }
        }
    }
}

TEST_F(VaultTest, StoreAndReadBackThroughTheSecretServiceOrItsFallback) {
    util::LogCapture logs;
    const std::string client = unique_id("tablet");
    const std::string vendor = unique_id("rookwell");
    const auto key = random_key();

    ASSERT_TRUE(store_paired_key(client, key));
    ASSERT_TRUE(store_vendor_token(vendor, "first"));
    ASSERT_TRUE(store_vendor_token(vendor, "second token"));  // replaces the first

    auto got = get_paired_key(client);
    ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().message());
    EXPECT_TRUE(std::equal(key.begin(), key.end(), (*got)->data()));
    auto token = load_vendor_token(vendor);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::optional<std::string>("second token"));

    if (with_secret_service()) {
        EXPECT_EQ(real_lookup("VELKOR Pairing", "velkor-pairing-" + client), base64_encode(key));
        EXPECT_EQ(real_lookup("VELKOR-VendorVault", "velkor-vendor-" + vendor), "second token");
        // No secret in the folder: only the list of paired client ids, the record of where the
        // token is and the lock file of the records.
        EXPECT_EQ(files_below(default_vault()),
                  (std::vector<std::string>{".token-records.lock", "paired-clients.json", vendor + ".place"}));
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Successfully stored pairing key for client " + client +
                                                      " in Secret Service")
                      .size(),
                  1u);
        EXPECT_EQ(logs.find(util::LogLevel::Info, "Successfully stored token for vendor " + vendor +
                                                      " in Secret Service")
                      .size(),
                  2u);
        EXPECT_TRUE(logs.find(util::LogLevel::Warn, "").empty());
    } else {
        EXPECT_EQ(read_file(default_vault() / (client + ".key")), base64_encode(key));
        EXPECT_EQ(read_file(default_vault() / (vendor + ".token")), "second token");
        EXPECT_EQ(mode_of(default_vault() / (client + ".key")), 0600u);
        const auto warnings = logs.find(
            util::LogLevel::Warn,
            "Secret Service unavailable or failed. Falling back to local secure directory storage for client " +
                client);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].target, "velkor_bridge");
        EXPECT_EQ(logs.find(util::LogLevel::Warn, "Falling back to local secure directory storage for vendor " +
                                                      vendor)
                      .size(),
                  2u);
    }
}

// A token replaced (rotated because it leaked, say) leaves no older copy anywhere the vault
// looks: not beside it in the other home, not in a legacy folder. So when the new one is lost (a
// keyring that dropped the item, a file removed by hand), the vault holds nothing rather than
// the old token.
TEST_F(VaultTest, AReplacedTokenLeavesNoOlderCopyAnywhere) {
    using Store = util::Result<StoredAt> (*)(std::string_view, std::string_view);
    using Load = util::Result<std::optional<std::string>> (*)(std::string_view);
    struct Kind {
        const char* name;
        std::string service;
        std::string account_prefix;
        std::string file_suffix;
        Store store_token;
        Load load_token;
        // A store that stored the token and removed every older copy.
        bool store(const std::string& id, const std::string& value) const {
            auto stored = store_token(id, value);
            return stored && stored->older_copies_removed;
        }
        std::optional<std::string> load(const std::string& id) const {
            auto read = load_token(id);
            if (!read) return "error: " + read.error().message();
            return *read;
        }
    };
    const std::vector<Kind> kinds = {
        {"vendor token", "VELKOR-VendorVault", "velkor-vendor-", ".token", store_vendor_token, load_vendor_token},
        {"connector token", "VELKOR-ConnectorVault", "velkor-connector-", ".connector-token", store_connector_token,
         load_connector_token},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string id = unique_id("replaced");
        const std::string file = id + kind.file_suffix;
        const std::string account = kind.account_prefix + id;
        const std::string older = "tok-older-" + id, old = "tok-old-" + id, replacement = "tok-new-" + id;
        // Older copies in every place a read looks: the legacy folders, the vault folder, and
        // (with a Secret Service) an item that a read would find first.
        write_file(gemini_dir() / file, older);
        write_file(container_dir() / file, older);
        write_file(default_vault() / file, old);
        if (with_secret_service()) {
            ASSERT_TRUE(secret_service_store(kind.service, account, old));
        }

        ASSERT_TRUE(kind.store(id, replacement));
        EXPECT_EQ(kind.load(id), replacement);
        EXPECT_FALSE(std::filesystem::exists(gemini_dir() / file));
        EXPECT_FALSE(std::filesystem::exists(container_dir() / file));
        if (with_secret_service()) {
            EXPECT_EQ(real_lookup(kind.service, account), replacement);
            EXPECT_FALSE(std::filesystem::exists(default_vault() / file));
        } else {
            EXPECT_EQ(read_file(default_vault() / file), replacement);
        }

        // The replacement is lost from its home: nothing comes back in its place.
        if (with_secret_service()) {
            ASSERT_TRUE(secret_service_delete(kind.service, account));
        } else {
            std::filesystem::remove(default_vault() / file);
        }
        EXPECT_EQ(kind.load(id), std::nullopt);
    }

    // A vendor token removed is gone from every place, a legacy folder's included.
    const std::string vendor = unique_id("removed");
    write_file(gemini_dir() / (vendor + ".token"), "tok-legacy-copy");
    write_file(container_dir() / (vendor + ".token"), "tok-legacy-copy");
    ASSERT_TRUE(store_vendor_token(vendor, "tok-stored-copy"));
    write_file(default_vault() / (vendor + ".token"), "tok-file-copy");
    ASSERT_TRUE(delete_vendor_token(vendor));
    EXPECT_EQ(load_vendor_token(vendor).value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(gemini_dir() / (vendor + ".token")));
    EXPECT_FALSE(std::filesystem::exists(container_dir() / (vendor + ".token")));
    EXPECT_FALSE(std::filesystem::exists(default_vault() / (vendor + ".token")));
    if (with_secret_service()) {
        EXPECT_FALSE(real_lookup("VELKOR-VendorVault", "velkor-vendor-" + vendor));
    }
    EXPECT_TRUE(delete_vendor_token(vendor));  // nothing there is no error
    EXPECT_FALSE(delete_vendor_token("../x"));
}

// An older copy that cannot be removed is said, while the new token is stored and read.
TEST_F(VaultTest, AnOlderCopyThatStaysIsSaid) {
    const std::string vendor = unique_id("stuck");
    // A folder where the legacy file would be cannot be unlinked.
    std::filesystem::create_directories(gemini_dir() / (vendor + ".token"));
    auto stored = store_vendor_token(vendor, "tok-the-new-one");
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_FALSE(stored->older_copies_removed);
    EXPECT_NE(stored->older_copies_removed.error().message().find("Failed to remove the older copy of a secret at"),
              std::string::npos);
    EXPECT_EQ(load_vendor_token(vendor).value(), std::optional<std::string>("tok-the-new-one"));
}

// The Secret Service stops answering while this lives: the session bus is out of reach (no bus
// address, no bus socket), as when the keyring's session has gone away. It answers again after.
class SecretServiceSilent {
public:
    explicit SecretServiceSilent(const std::filesystem::path& runtime_dir)
        : address_("DBUS_SESSION_BUS_ADDRESS", std::nullopt), runtime_("XDG_RUNTIME_DIR", runtime_dir.string()) {
        std::filesystem::create_directories(runtime_dir);
    }

private:
    ScopedEnv address_;
    ScopedEnv runtime_;
};

// The two kinds of tokens, with the homes a test looks into.
struct TokenKind {
    using Store = util::Result<StoredAt> (*)(std::string_view, std::string_view);
    using Load = util::Result<std::optional<std::string>> (*)(std::string_view);
    const char* name;
    std::string service;
    std::string account_prefix;
    std::string file_suffix;
    std::string record_suffix;
    Store store;
    Load load_token;
    // The token read, or the error's text.
    std::optional<std::string> load(const std::string& id) const {
        auto read = load_token(id);
        if (!read) return "error: " + read.error().message();
        return *read;
    }
};

const std::vector<TokenKind>& token_kinds() {
    static const std::vector<TokenKind> kinds = {
        {"vendor token", "VELKOR-VendorVault", "velkor-vendor-", ".token", ".place", store_vendor_token,
         load_vendor_token},
        {"connector token", "VELKOR-ConnectorVault", "velkor-connector-", ".connector-token", ".connector-place",
         store_connector_token, load_connector_token},
    };
    return kinds;
}

std::string message_of(const util::Status& status) { return status ? std::string() : status.error().message(); }

// A token stored while the Secret Service does not answer goes to its file, beside the older item
// the Secret Service still holds. That file is the token read from then on: while the Secret
// Service is silent, and once it answers again, when the older item is removed. Until then every
// store says that an older copy stays.
TEST_F(VaultTest, ATokenStoredWhileTheSecretServiceIsSilentWinsOverTheItemItHolds) {
    if (!with_secret_service()) GTEST_SKIP() << "needs a Secret Service (the vault.secret_service test)";
    for (const auto& kind : token_kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string id = unique_id("rotated");
        const std::string account = kind.account_prefix + id;
        const auto file = default_vault() / (id + kind.file_suffix);
        const std::string leaked = "tok-leaked-" + id, rotated = "tok-rotated-" + id, again = "tok-again-" + id;

        auto stored = kind.store(id, leaked);
        ASSERT_TRUE(stored && stored->older_copies_removed);
        ASSERT_EQ(real_lookup(kind.service, account), leaked);
        {
            SecretServiceSilent silent(root.path() / "run-silent");
            for (const auto& token : {rotated, again}) {
                stored = kind.store(id, token);
                ASSERT_TRUE(stored) << stored.error().message();
                EXPECT_EQ(stored->file, file);
                EXPECT_NE(message_of(stored->older_copies_removed)
                              .find("Failed to remove the older copy of a secret from the Secret Service"),
                          std::string::npos)
                    << message_of(stored->older_copies_removed);
                EXPECT_EQ(kind.load(id), token);
            }
        }
        // The older item is still there until a read meets the Secret Service answering.
        EXPECT_EQ(real_lookup(kind.service, account), leaked);
        EXPECT_EQ(kind.load(id), again);
        EXPECT_EQ(real_lookup(kind.service, account), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(default_vault() / (id + kind.record_suffix)));
        EXPECT_EQ(kind.load(id), again);

        // Settled: a store while the Secret Service answers replaces the file as before.
        stored = kind.store(id, rotated);
        ASSERT_TRUE(stored && stored->older_copies_removed);
        EXPECT_EQ(kind.load(id), rotated);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(real_lookup(kind.service, account), rotated);
    }
}

// At the daemon's start the older items left by such stores are removed, before any read.
TEST_F(VaultTest, OlderCopiesAreSettledWithoutARead) {
    if (!with_secret_service()) GTEST_SKIP() << "needs a Secret Service (the vault.secret_service test)";
    for (const auto& kind : token_kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string id = unique_id("settled");
        const std::string account = kind.account_prefix + id;
        ASSERT_TRUE(kind.store(id, "tok-older-" + id));
        {
            SecretServiceSilent silent(root.path() / "run-silent");
            ASSERT_TRUE(kind.store(id, "tok-newer-" + id));
            settle_older_copies();  // nothing can be settled yet
        }
        ASSERT_EQ(real_lookup(kind.service, account), "tok-older-" + id);
        settle_older_copies();
        EXPECT_EQ(real_lookup(kind.service, account), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(default_vault() / (id + kind.record_suffix)));
        EXPECT_EQ(kind.load(id), "tok-newer-" + id);
    }
}

// A token stored in the Secret Service while an older file copy cannot be removed: the older copy
// is never read, also while the Secret Service is silent, and it is removed once it can be. As
// root a folder standing where the file is keeps unlink from removing it; a plain file with the
// older token then takes the folder's place, as a copy that could not be removed at the store and
// can be now.
TEST_F(VaultTest, ATokenStoredInTheSecretServiceWinsOverAFileThatStays) {
    if (!with_secret_service()) GTEST_SKIP() << "needs a Secret Service (the vault.secret_service test)";
    for (const auto& kind : token_kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string id = unique_id("stuck");
        const auto file = default_vault() / (id + kind.file_suffix);
        const std::string older = "tok-older-" + id, newer = "tok-newer-" + id;
        std::filesystem::create_directories(file / "inside");

        auto stored = kind.store(id, newer);
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_NE(message_of(stored->older_copies_removed).find("Failed to remove the older copy of a secret at"),
                  std::string::npos)
            << message_of(stored->older_copies_removed);
        EXPECT_EQ(kind.load(id), newer);
        {
            SecretServiceSilent silent(root.path() / "run-silent");
            const auto read = kind.load(id);
            ASSERT_TRUE(read);
            EXPECT_NE(read->find("is kept in the Secret Service, which did not answer"), std::string::npos) << *read;
        }

        std::filesystem::remove_all(file);
        write_file(file, older);
        {
            SecretServiceSilent silent(root.path() / "run-silent");
            EXPECT_EQ(kind.load(id), std::nullopt);  // the newest is out of reach; the older is not used
            EXPECT_FALSE(std::filesystem::exists(file));
            // A store to the file now says the item the Secret Service holds stays.
            stored = kind.store(id, "tok-newest-" + id);
            ASSERT_TRUE(stored);
            EXPECT_FALSE(stored->older_copies_removed);
            EXPECT_EQ(kind.load(id), "tok-newest-" + id);
        }
        EXPECT_EQ(kind.load(id), "tok-newest-" + id);
        EXPECT_EQ(real_lookup(kind.service, kind.account_prefix + id), std::nullopt);
    }
}

// A vendor token removed while the Secret Service is silent does not come back once it answers.
TEST_F(VaultTest, ATokenRemovedWhileTheSecretServiceIsSilentStaysRemoved) {
    if (!with_secret_service()) GTEST_SKIP() << "needs a Secret Service (the vault.secret_service test)";
    const std::string vendor = unique_id("removed-silent");
    ASSERT_TRUE(store_vendor_token(vendor, "tok-removed"));
    {
        SecretServiceSilent silent(root.path() / "run-silent");
        const auto removed = delete_vendor_token(vendor);
        EXPECT_NE(message_of(removed).find("Failed to remove the older copy of a secret from the Secret Service"),
                  std::string::npos)
            << message_of(removed);
        EXPECT_EQ(load_vendor_token(vendor).value(), std::nullopt);
    }
    EXPECT_EQ(load_vendor_token(vendor).value(), std::nullopt);
    EXPECT_EQ(real_lookup("VELKOR-VendorVault", "velkor-vendor-" + vendor), std::nullopt);
}

// A record that cannot be read is ignored with a warning: the token is read as an older version
// reads it, and the next store writes a sound record.
TEST_F(VaultTest, AnUnreadableTokenRecordIsIgnored) {
    const std::vector<std::string> records = {"not json", R"({"newest":"elsewhere"})", "[1,2]", "\xff", ""};
    for (const auto& record : records) {
        SCOPED_TRACE(record);
        util::LogCapture logs;
        const std::string vendor = unique_id("record");
        write_file(default_vault() / (vendor + ".token"), "tok-in-file");
        write_file(default_vault() / (vendor + ".place"), record);
        EXPECT_EQ(load_vendor_token(vendor).value(), std::optional<std::string>("tok-in-file"));
        EXPECT_EQ(logs.find(util::LogLevel::Warn, "Ignoring the unreadable token record").size(), 1u);
        ASSERT_TRUE(store_vendor_token(vendor, "tok-stored"));
        EXPECT_EQ(load_vendor_token(vendor).value(), std::optional<std::string>("tok-stored"));
    }
}

// While this lives no file this process writes may grow past `bytes` (a full disk, as far as
// the vault's writes go): a longer write fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*old_handler_)(int) = nullptr;
};

// A store whose record cannot be written (the disk is full) leaves no older record that sends
// reads to the older home. The token stored in the Secret Service is the one read, and a read
// never removes it; a token stored in its file while the Secret Service is silent is read from
// the file. Tokens are short enough to be written, records are not.
TEST_F(VaultTest, ARecordThatCannotBeWrittenLeavesNoStaleRecord) {
    if (!with_secret_service()) GTEST_SKIP() << "needs a Secret Service (the vault.secret_service test)";
    constexpr rlim_t kRoomForATokenNotARecord = 32;
    for (const auto& kind : token_kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string id = unique_id("full");
        const std::string account = kind.account_prefix + id;
        const auto record = default_vault() / (id + kind.record_suffix);
        ASSERT_TRUE(kind.store(id, "tok-first"));
        {
            SecretServiceSilent silent(root.path() / "run-silent");
            ASSERT_TRUE(kind.store(id, "tok-second"));  // to the file; the record says so
        }
        ASSERT_NE(read_file(record).find(R"("newest":"file")"), std::string::npos);
        {
            FileSizeLimit full(kRoomForATokenNotARecord);
            auto stored = kind.store(id, "tok-third");
            ASSERT_TRUE(stored) << stored.error().message();
        }
        EXPECT_EQ(kind.load(id), "tok-third");
        EXPECT_EQ(real_lookup(kind.service, account), "tok-third");
        EXPECT_EQ(kind.load(id), "tok-third");

        // The record says the Secret Service holds the newest; a store to the file cannot say
        // otherwise.
        ASSERT_TRUE(kind.store(id, "tok-fourth"));
        {
            SecretServiceSilent silent(root.path() / "run-silent");
            {
                FileSizeLimit full(kRoomForATokenNotARecord);
                auto stored = kind.store(id, "tok-fifth");
                ASSERT_TRUE(stored) << stored.error().message();
                EXPECT_FALSE(stored->older_copies_removed);
            }
            EXPECT_EQ(kind.load(id), "tok-fifth");
        }
    }
}

// Keeps a Secret Service account's secret-tool runs waiting while it lives (see
// StandInSecretTool::hold); they go on once it ends.
class HeldAccount {
public:
    HeldAccount(const StandInSecretTool& tool, std::string account, std::string verb = {})
        : tool_(tool), account_(std::move(account)), verb_(std::move(verb)) {
        tool_.hold(account_, verb_);
    }
    ~HeldAccount() { tool_.release(account_, verb_); }
    HeldAccount(const HeldAccount&) = delete;
    HeldAccount& operator=(const HeldAccount&) = delete;

private:
    const StandInSecretTool& tool_;
    std::string account_;
    std::string verb_;
};

// A token whose store or read waits on the Secret Service (an unlock prompt, a keyring that
// hangs) holds up no other token: the other token's record is read and settled meanwhile, in
// this process and in another.
TEST_F(VaultTest, ATokenWaitingOnTheKeyringHoldsUpNoOtherToken) {
    // A session bus without a Secret Service: stores go to the files and then ask secret-tool to
    // remove the item, so every token has a record. (libsecret keeps the bus it once reached, so
    // against a real Secret Service the stores would reach it.)
    if (with_secret_service()) GTEST_SKIP() << "needs a Secret Service that does not answer";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus");
    // The held secret-tool run is not cut short while the other token is read.
    const auto limit = secret_tool_time_limit();
    set_secret_tool_time_limit(std::chrono::minutes(2));
    struct Restore {
        std::chrono::milliseconds limit;
        ~Restore() { set_secret_tool_time_limit(limit); }
    } restore{limit};
    const std::string slow = unique_id("slow"), other = unique_id("other");
    ASSERT_TRUE(store_vendor_token(other, "tok-other"));
    ASSERT_TRUE(std::filesystem::exists(default_vault() / (other + ".place")));

    std::future<util::Result<StoredAt>> store;
    {
        HeldAccount held(tool, "velkor-vendor-" + slow);
        store = std::async(std::launch::async, [&] { return store_vendor_token(slow, "tok-slow"); });
        ASSERT_TRUE(tool.wait_until_held("velkor-vendor-" + slow));

        auto read = std::async(std::launch::async, [&] { return load_vendor_token(other); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the read of another token waited for the slow store";
        EXPECT_EQ(read.get().value(), std::optional<std::string>("tok-other"));

        // Another process (the window beside the daemon) reads the other token as well.
        util::ProcessOptions child;
        child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=VaultOtherProcess.LoadsTheTokenNamedInTheEnvironment"};
        child.env_set = {{"VELKOR_TEST_LOAD_VENDOR", other}};
        auto run = util::run_output(child, std::chrono::seconds(30));
        ASSERT_TRUE(run);
        EXPECT_FALSE(run->timed_out) << "the other process waited for the slow store";
        EXPECT_NE(run->out.find("read: tok-other"), std::string::npos) << run->out;
    }
    ASSERT_TRUE(store.get());
    EXPECT_EQ(load_vendor_token(slow).value(), std::optional<std::string>("tok-slow"));
}

// A read that finds the Secret Service too slow to remove an older item (a keyring that hangs, or
// waits on an unlock prompt) leaves the item for a while: the next reads of the token do not
// wait for the keyring again, and read the newest token from its file all the same.
TEST_F(VaultTest, AReadWaitsForASlowKeyringOnlyOnce) {
    if (with_secret_service()) GTEST_SKIP() << "needs a Secret Service that does not answer";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus");
    const std::string vendor = unique_id("hung"), account = "velkor-vendor-" + vendor;
    ASSERT_TRUE(store_vendor_token(vendor, "tok-in-file"));
    const auto clears = [&] {
        std::size_t n = 0;
        for (const auto& run : tool.runs())
            if (!run.empty() && run[0] == "clear" && run.back() == account) ++n;
        return n;
    };
    ASSERT_EQ(clears(), 1u);  // the store's

    const auto limit = secret_tool_time_limit();
    set_secret_tool_time_limit(std::chrono::milliseconds(300));
    struct Restore {
        std::chrono::milliseconds limit;
        ~Restore() { set_secret_tool_time_limit(limit); }
    } restore{limit};
    HeldAccount held(tool, account);
    for (int read = 0; read < 3; ++read) EXPECT_EQ(load_vendor_token(vendor).value(), "tok-in-file");
    EXPECT_EQ(clears(), 2u);
    EXPECT_TRUE(std::filesystem::exists(default_vault() / (vendor + ".place")));
}

// A read that looks the token up in the Secret Service, as its record says, while a store puts a
// newer token in the file (the Secret Service did not answer the store): once the store is done
// the read gives the newer token, not the older item the lookup found.
TEST_F(VaultTest, AReadOverlappingAStoreToTheFileGivesTheStoredToken) {
    if (with_secret_service()) GTEST_SKIP() << "needs a Secret Service that does not answer";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus");
    const std::string vendor = unique_id("overlap"), account = "velkor-vendor-" + vendor;
    // The record of a token that was stored in the Secret Service, which answers the lookup.
    write_file(default_vault() / (vendor + ".place"), R"({"newest":"secret_service","older":[]})");
    tool.answer(account, "tok-older");

    std::future<util::Result<std::optional<std::string>>> read;
    {
        HeldAccount held(tool, account, "lookup");
        read = std::async(std::launch::async, [&] { return load_vendor_token(vendor); });
        ASSERT_TRUE(tool.wait_until_held(account));
        auto stored = store_vendor_token(vendor, "tok-newer");
        ASSERT_TRUE(stored) << stored.error().message();
        ASSERT_EQ(stored->file, default_vault() / (vendor + ".token"));
    }
    EXPECT_EQ(read.get().value(), std::optional<std::string>("tok-newer"));
}

// The other process of the case above: prints the token of the vendor it is given.
// It keeps the environment it is given, the vault folder of the case above included.
TEST(VaultOtherProcess, LoadsTheTokenNamedInTheEnvironment) {
    const char* vendor = std::getenv("VELKOR_TEST_LOAD_VENDOR");
    if (vendor == nullptr) GTEST_SKIP() << "run by ATokenWaitingOnTheKeyringHoldsUpNoOtherToken";
    auto token = load_vendor_token(vendor);
    ASSERT_TRUE(token && *token);
    std::printf("read: %s\n", (*token)->c_str());
}

TEST_F(VaultTest, ConnectorTokensLiveApartFromVendorTokens) {
    // A connector named like a vendor: each reads its own token, in either home of the vault.
    const std::string id = unique_id("deepseek");
    ASSERT_TRUE(store_vendor_token(id, "sk-the-vendors-key"));
    auto none = load_connector_token(id);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    ASSERT_TRUE(store_connector_token(id, "ghp-the-connectors-token"));
    EXPECT_EQ(load_connector_token(id).value(), std::optional<std::string>("ghp-the-connectors-token"));
    EXPECT_EQ(load_vendor_token(id).value(), std::optional<std::string>("sk-the-vendors-key"));
    if (with_secret_service()) {
        EXPECT_EQ(real_lookup("VELKOR-ConnectorVault", "velkor-connector-" + id), "ghp-the-connectors-token");
    } else {
        EXPECT_EQ(read_file(default_vault() / (id + ".connector-token")), "ghp-the-connectors-token");
        EXPECT_EQ(mode_of(default_vault() / (id + ".connector-token")), 0600u);
    }
    EXPECT_FALSE(store_connector_token("../x", "t"));
}

// Everything the vault holds can be listed without knowing its ids: a vendor token under an id
// no vendor has, a connector's token and a token an older version left in a legacy folder. Keys
// of paired clients, the client index and half-written files are no tokens.
TEST_F(VaultTest, EveryHeldTokenIsFoundWhateverItsId) {
    const std::string custom = unique_id("my-own-service");
    const std::string connector = unique_id("github");
    const std::string custom_token = "tok-" + unique_id("custom");
    const std::string connector_token = "ghp-" + unique_id("connector");
    ASSERT_TRUE(store_vendor_token(custom, custom_token + "\n"));
    ASSERT_TRUE(store_connector_token(connector, connector_token));
    const auto key = random_key();
    ASSERT_TRUE(store_paired_key(unique_id("phone"), key));
    write_file(gemini_dir() / "antigravity.token", "legacy-antigravity-token\n");
    write_file(default_vault() / ".vault-0123456789abcdef.tmp", "half-written-token");

    const auto in_files = tokens_in_files();
    const auto in_keyring = tokens_in_keyring();
    auto holds = [](const std::vector<std::string>& list, const std::string& token) {
        return std::find(list.begin(), list.end(), token) != list.end();
    };
    EXPECT_TRUE(holds(in_files, "legacy-antigravity-token"));
    EXPECT_FALSE(holds(in_files, "half-written-token"));
    EXPECT_FALSE(holds(in_files, base64_encode(key)));
    EXPECT_FALSE(holds(in_keyring, base64_encode(key)));
    if (with_secret_service()) {
        // The keyring is shared by the whole run: it may hold other tests' items as well.
        EXPECT_TRUE(holds(in_keyring, custom_token));
        EXPECT_TRUE(holds(in_keyring, connector_token));
        EXPECT_FALSE(holds(in_files, custom_token));
    } else {
        EXPECT_TRUE(in_keyring.empty());
        std::vector<std::string> sorted = in_files;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> expected{connector_token, "legacy-antigravity-token", custom_token};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
    }

    // A files-only vault lists its folder alone.
    ScopedEnv files_only("VELKOR_VAULT_DIR", (root.path() / "files-only").string());
    write_file(root.path() / "files-only" / "x.token", "files-only-token");
    EXPECT_EQ(tokens_in_files(), std::vector<std::string>{"files-only-token"});
    EXPECT_TRUE(tokens_in_keyring().empty());
}

TEST_F(VaultTest, DeleteRemovesItemAndVaultFileButNotTheLegacyCopy) {
    const std::string client = unique_id("laptop");
    const auto legacy_key = base64_of(32, 9);
    write_file(gemini_dir() / (client + ".key"), legacy_key);
    const auto key = random_key();
    ASSERT_TRUE(store_paired_key(client, key));
    write_file(default_vault() / (client + ".key"), base64_encode(key));

    auto got = get_paired_key(client);
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), (*got)->data()));

    ASSERT_TRUE(delete_paired_key(client));
    EXPECT_FALSE(std::filesystem::exists(default_vault() / (client + ".key")));
    EXPECT_EQ(read_file(gemini_dir() / (client + ".key")), legacy_key);
    if (with_secret_service()) {
        EXPECT_FALSE(real_lookup("VELKOR Pairing", "velkor-pairing-" + client));
    }

    // The legacy copy is found and migrated again.
    got = get_paired_key(client);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->data()[0], 9);
    EXPECT_EQ(read_file(default_vault() / (client + ".key")), legacy_key);

    // Deleting what is not there is no error.
    ASSERT_TRUE(delete_paired_key(unique_id("never-stored")));
}

TEST_F(VaultTest, SecretServiceOutputIsTrimmedAndChecked) {
    const std::string vendor = unique_id("empty");
    tool.answer("velkor-vendor-" + vendor, "");
    auto token = load_vendor_token(vendor);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::optional<std::string>(""));  // an empty token, not absent

    const std::string spaced = unique_id("spaced");
    tool.answer("velkor-vendor-" + spaced, "  tok \n");
    token = load_vendor_token(spaced);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::optional<std::string>("tok"));

    const std::string binary = unique_id("binary");
    tool.answer("velkor-vendor-" + binary, "\xc3\x28");
    write_file(default_vault() / (binary + ".token"), "file-token");
    EXPECT_FALSE(load_vendor_token(binary));

    // Pairing keys: a wrong length goes on to the file, bad Base64 or bad UTF-8 is an error.
    const std::string short_key = unique_id("short");
    tool.answer("velkor-pairing-" + short_key, base64_of(31, 3) + "\n");
    write_file(default_vault() / (short_key + ".key"), base64_of(32, 4));
    auto key = get_paired_key(short_key);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->data()[0], 4);

    const std::string good = unique_id("good");
    tool.answer("velkor-pairing-" + good, " " + base64_of(32, 5) + "\n");
    key = get_paired_key(good);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->data()[0], 5);

    for (const std::string bad : {"!!!", "\xff"}) {
        const std::string client = unique_id("bad");
        tool.answer("velkor-pairing-" + client, bad);
        write_file(default_vault() / (client + ".key"), base64_of(32, 6));
        EXPECT_FALSE(get_paired_key(client));
    }
}

// The secret-tool output is read into wiped storage: no heap block that held any of a long
// secret (read in many pieces) is released unwiped.
TEST_F(VaultTest, SecretToolOutputLeavesNoUnwipedCopy) {
    const std::string marker = "Wq7-unwiped-secret-marker-Zp3";
    std::string secret;
    while (secret.size() < 300000) secret += marker;
    const std::string account = "velkor-vendor-" + unique_id("long");
    tool.answer(account, secret);
    std::size_t size = 0;
    std::size_t unwiped = 0;
    {
        velkor::testing::HeapWatch watch(marker);
        {
            auto read = secret_service_read("VELKOR-VendorVault", account);
            ASSERT_TRUE(read.has_value());
            size = read->size();
        }
        unwiped = watch.unwiped_blocks();
    }
    EXPECT_EQ(size, secret.size());
    EXPECT_EQ(unwiped, 0u);
}

TEST_F(VaultTest, EmptyTokenRoundTrip) {
    const std::string vendor = unique_id("blank");
    ASSERT_TRUE(store_vendor_token(vendor, ""));
    auto token = load_vendor_token(vendor);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, std::optional<std::string>(""));
    if (with_secret_service()) {
        EXPECT_EQ(real_lookup("VELKOR-VendorVault", "velkor-vendor-" + vendor), std::optional<std::string>(""));
        EXPECT_FALSE(std::filesystem::exists(default_vault() / (vendor + ".token")));
    } else {
        EXPECT_EQ(read_file(default_vault() / (vendor + ".token")), "");
    }
}

TEST_F(VaultTest, SecretsNeverAppearInAChildCommandLine) {
    const std::string vendor = unique_id("argv");
    const std::string client = unique_id("argv-client");
    const std::string token = "sk-VERY-SECRET-token-0123456789";
    const auto key = random_key();
    const std::string key_text = base64_encode(key);

    ASSERT_TRUE(store_vendor_token(vendor, token));
    ASSERT_TRUE(store_paired_key(client, key));
    auto loaded = load_vendor_token(vendor);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, token);
    auto got = get_paired_key(client);
    ASSERT_TRUE(got && *got);
    ASSERT_TRUE(delete_paired_key(client));

    const auto runs = tool.runs();
    std::vector<std::vector<std::string>> expected;
    // A token that went to a file takes away an item of the Secret Service that a later read would
    // find before the file; until the Secret Service has answered that, a read tries again and
    // takes the file.
    if (with_secret_service()) {
        expected.push_back({"lookup", "service", "VELKOR-VendorVault", "account", "velkor-vendor-" + vendor});
    } else {
        for (int run = 0; run < 2; ++run)
            expected.push_back({"clear", "service", "VELKOR-VendorVault", "account", "velkor-vendor-" + vendor});
    }
    expected.insert(expected.end(), {
        {"lookup", "service", "VELKOR Pairing", "account", "velkor-pairing-" + client},
        {"clear", "service", "VELKOR Pairing", "account", "velkor-pairing-" + client},
    });
    EXPECT_EQ(runs, expected);
    const std::string log = tool.log_bytes();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(key_text), std::string::npos);
    EXPECT_EQ(log.find(key_text.substr(0, 20)), std::string::npos);
}

TEST_F(VaultTest, NoSessionBusMeansNoChildAndNoBusLaunch) {
    // No bus address and no bus socket: even with a display to launch a bus on, nothing is run
    // and the vault files take over.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root.path() / "run").string());
    ScopedEnv display("DISPLAY", ":97");
    util::LogCapture logs;
    const std::string vendor = unique_id("nobus");
    ASSERT_TRUE(store_vendor_token(vendor, "tok"));
    auto token = load_vendor_token(vendor);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::optional<std::string>("tok"));
    ASSERT_TRUE(delete_paired_key(vendor));
    EXPECT_EQ(read_file(default_vault() / (vendor + ".token")), "tok");
    EXPECT_EQ(logs.find(util::LogLevel::Warn, "Falling back to local secure directory storage for vendor").size(), 1u);
    EXPECT_TRUE(tool.runs().empty()) << tool.log_bytes();
}

TEST_F(VaultTest, IdsThatWouldLeaveTheVaultFolderAreRefused) {
    const auto key = random_key();
    const std::vector<std::string> bad_ids = {"../a", "a/b", "/", "../../etc/passwd", std::string("a\0b", 3),
                                              "bad\xff"};
    for (const bool files_only : {false, true}) {
        std::optional<ScopedEnv> v;
        if (files_only) v.emplace("VELKOR_VAULT_DIR", (root.path() / "fo" / "vault").string());
        for (const auto& id : bad_ids) {
            SCOPED_TRACE(id + (files_only ? " (files only)" : ""));
            auto stored = store_paired_key(id, key);
            ASSERT_FALSE(stored);
            if (id.find('/') != std::string::npos) {
                EXPECT_NE(stored.error().message().find("must not contain \"/\""), std::string::npos)
                    << stored.error().message();
            }
            EXPECT_FALSE(get_paired_key(id));
            EXPECT_FALSE(delete_paired_key(id));
            EXPECT_FALSE(store_vendor_token(id, "tok"));
            EXPECT_FALSE(load_vendor_token(id));
        }
    }
    EXPECT_TRUE(tool.runs().empty()) << tool.log_bytes();
    // Nothing was created anywhere: only the stand-in tool's own files exist.
    for (const auto& f : files_below(root.path())) EXPECT_EQ(f.rfind("tool/", 0), 0u) << f;
}

TEST_F(VaultTest, ClientIdsThatCannotNameAKeyFileAreRefused) {
    const auto dir = root.path() / "vault";
    ScopedEnv v("VELKOR_VAULT_DIR", dir.string());
    const auto key = random_key();
    for (const std::string id : {"", ".", ".."}) {
        SCOPED_TRACE(id);
        auto stored = store_paired_key(id, key);
        ASSERT_FALSE(stored);
        EXPECT_NE(stored.error().message().find("an id must name a file inside the vault folder"), std::string::npos)
            << stored.error().message();
        EXPECT_FALSE(get_paired_key(id));
        EXPECT_FALSE(is_paired_client(id));
    }
    // A vendor id is only a file name's stem: the empty one is an ordinary ".token" file.
    ASSERT_TRUE(store_vendor_token("", "empty-id"));
    EXPECT_EQ(files_below(dir), (std::vector<std::string>{".token"}));
    auto token = load_vendor_token("");
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::optional<std::string>("empty-id"));
}

TEST_F(VaultTest, AFailedPairingKeyStoreLeavesTheVaultAsItWas) {
    const auto dir = root.path() / "vault";
    ScopedEnv v("VELKOR_VAULT_DIR", dir.string());
    ASSERT_TRUE(store_paired_key("phone", random_key()));
    // The key file of "blocked" cannot be written: a folder holds its name.
    std::filesystem::create_directories(dir / "blocked.key");
    const auto before = files_below(dir);
    const std::string index_before = read_file(dir / "paired-clients.json");
    struct Case {
        std::string id;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::string(kMaxClientIdBytes + 1, 'a'), "Invalid client id of 252 bytes"},
        {std::string(300, 'a'), "Invalid client id of 300 bytes"},
        {std::string(5000, 'a'), "Invalid client id of 5000 bytes"},
        {"blocked", "Failed to write vault file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        auto stored = store_paired_key(c.id, random_key());
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message().rfind(c.message, 0), 0u) << stored.error().message();
        EXPECT_EQ(files_below(dir), before);
        EXPECT_EQ(read_file(dir / "paired-clients.json"), index_before);
    }
    // The longest id that fits a file name is stored.
    const std::string longest(kMaxClientIdBytes, 'b');
    ASSERT_TRUE(store_paired_key(longest, random_key()));
    EXPECT_TRUE(is_paired_client(longest));
}

TEST_F(VaultTest, PairedClientsAreKnownWithoutTheKeyring) {
    // The key goes to the Secret Service when one answers, else to a file; either way the id is
    // known from the vault folder alone.
    const std::string id = unique_id("known");
    EXPECT_FALSE(is_paired_client(id));
    ASSERT_TRUE(store_paired_key(id, random_key()));
    const auto runs = tool.runs().size();
    EXPECT_TRUE(is_paired_client(id));
    EXPECT_FALSE(is_paired_client(id + "-other"));
    EXPECT_EQ(tool.runs().size(), runs) << tool.log_bytes();
    ASSERT_TRUE(delete_paired_key(id));
    EXPECT_FALSE(is_paired_client(id));
}

TEST_F(VaultTest, VaultFileNamesMustStayInsideTheFolder) {
    ScopedEnv v("VELKOR_VAULT_DIR", (root.path() / "vault").string());
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../x.token"),
                                   std::string("a/b"), std::string("x\0.token", 8)}) {
        SCOPED_TRACE(name);
        auto written = write_vault_file(name, "content");
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().message().find("Invalid vault file name"), std::string::npos);
        EXPECT_FALSE(read_vault_file_with_migration(name));
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "vault"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "x.token"));
}

TEST_F(VaultTest, VaultFilesAreOwnerOnlyFromTheStart) {
    const auto dir = root.path() / "deep" / "vault";
    ScopedEnv v("VELKOR_VAULT_DIR", dir.string());
    const mode_t old_umask = ::umask(0);
    auto written = write_vault_file("a.token", "secret");
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, dir / "a.token");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "a.token"), 0600u);

    // An existing world-readable file is replaced by an owner-only one.
    write_file(dir / "b.token", "old");
    ::chmod((dir / "b.token").c_str(), 0644);
    ASSERT_TRUE(write_vault_file("b.token", "new"));
    EXPECT_EQ(mode_of(dir / "b.token"), 0600u);
    EXPECT_EQ(read_file(dir / "b.token"), "new");

    // A symbolic link in the vault is replaced, never written through.
    write_file(root.path() / "outside.txt", "untouched");
    std::filesystem::create_symlink(root.path() / "outside.txt", dir / "c.token");
    ASSERT_TRUE(write_vault_file("c.token", "new"));
    EXPECT_EQ(read_file(root.path() / "outside.txt"), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "c.token"));

    // A strict umask still gives a readable vault file.
    ::umask(0277);
    written = write_vault_file("d.token", "secret");
    ::umask(old_umask);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(dir / "d.token"), 0600u);
    EXPECT_EQ(files_below(dir), (std::vector<std::string>{"a.token", "b.token", "c.token", "d.token"}));
}

TEST_F(VaultTest, IoErrorsReachTheCaller) {
    // A vault folder below a regular file cannot be created (also when running as root).
    write_file(root.path() / "plain", "x");
    {
        ScopedEnv v("VELKOR_VAULT_DIR", (root.path() / "plain" / "vault").string());
        auto written = write_vault_file("a.token", "secret");
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().message().find("Failed to create vault folder"), std::string::npos)
            << written.error().message();
        EXPECT_FALSE(store_vendor_token("a", "secret"));
        // Reading and deleting below a regular file find nothing.
        auto token = load_vendor_token("a");
        ASSERT_TRUE(token);
        EXPECT_EQ(*token, std::nullopt);
        EXPECT_TRUE(delete_paired_key("a"));
    }
    const auto dir = root.path() / "vault";
    ScopedEnv v("VELKOR_VAULT_DIR", dir.string());
    // A vault "file" that is a folder cannot be read or removed.
    std::filesystem::create_directories(dir / "folder.token");
    std::filesystem::create_directories(dir / "folder.key" / "inside");
    auto token = load_vendor_token("folder");
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message().find("Failed to read vault file"), std::string::npos);
    EXPECT_FALSE(delete_paired_key("folder"));
    // A file that is not UTF-8 text.
    write_file(dir / "latin1.token", "caf\xe9");
    token = load_vendor_token("latin1");
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message().find("valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace velkor::vault
