// A connector's token replaced through velkor.vault.set, over the real vault: its file fallback
// (no Secret Service reachable), and under the vault's wrapper script a real Secret Service too.

#include "methods_support.hpp"
#include "support/scoped_env.hpp"
#include "vault/secret_service.hpp"
#include "vault/vault.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace velkor::rpc {
namespace {

using testing::MethodsFixture;

bool with_secret_service() { return std::getenv("VELKOR_TEST_SECRET_SERVICE") != nullptr; }

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One start of the daemon's state over the real vault.
class Start : public MethodsFixture {
public:
    Start() : MethodsFixture([](ServerConfig& config) { config.vault = default_vault_access(); }) {}
};

// Replacing a connector's token, however it was stored, leaves nothing of the old one: once the
// connector's own entry is lost (a keyring that dropped the item, a file removed by hand), the next
// start finds no token for it, never the replaced one.
TEST(ConnectorTokens, AReplacedTokenIsGoneFromEveryPlace) {
    velkor::testing::TempDir home;
    velkor::testing::ScopedEnv home_env("HOME", home.path().string());
    velkor::testing::ScopedEnv xdg_env("XDG_DATA_HOME", (home.path() / "xdg").string());
    velkor::testing::ScopedEnv vault_env("VELKOR_VAULT_DIR", std::nullopt);
    const auto vault_folder = vault::vault_dir();
    const auto legacy_folder = vault::legacy_gemini_vault_dir();

    struct Store {
        std::string place;  // "vendor_id" or "connector_id"
        std::string token;
    };
    struct Row {
        std::string name;
        bool older_version_file;    // an older version left the token among the vendor tokens
        bool older_version_legacy;  // ... or in its own folder
        std::vector<Store> stores;
    };
    const std::vector<Row> rows = {
        {"replaced with vendor_id", false, false, {{"vendor_id", "ghp-first-1234"}, {"vendor_id", "ghp-second-1234"}}},
        {"stored with vendor_id, replaced with connector_id",
         false,
         false,
         {{"vendor_id", "ghp-first-1234"}, {"connector_id", "ghp-second-1234"}}},
        {"an older version's token, moved at its first use, then replaced",
         true,
         true,
         {{"connector_id", "ghp-second-1234"}}},
        {"an older version's token in its folder, replaced with vendor_id",
         false,
         true,
         {{"vendor_id", "ghp-second-1234"}}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "gh-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" +
                               std::to_string(std::time(nullptr));
        const std::string older = "ghp-older-version-" + id;
        if (row.older_version_file) write_file(vault_folder / (id + ".token"), older);
        if (row.older_version_legacy) write_file(legacy_folder / (id + ".token"), older);
        std::vector<std::string> replaced;
        if (row.older_version_file || row.older_version_legacy) replaced.push_back(older);
        {
            Start first;
            // The first use (a poll) finds the older version's token, if any, and moves it.
            const auto found = load_connector_token_masked(*first.state, id);
            const bool older_version = row.older_version_file || row.older_version_legacy;
            EXPECT_EQ(found, older_version ? std::optional<std::string>(older) : std::nullopt);
            for (const auto& store : row.stores) {
                SCOPED_TRACE(store.place + " " + store.token);
                EXPECT_EQ(first.ok("velkor.vault.set", {{store.place, id}, {"token", store.token}})["accepted"], true);
                EXPECT_EQ(load_connector_token_masked(*first.state, id), store.token);
                replaced.push_back(store.token);
            }
            replaced.pop_back();  // the last one is the connector's token now
        }
        // Nothing of a replaced token is stored anywhere, among the vendor tokens neither.
        EXPECT_EQ(vault::load_vendor_token(id).value(), std::nullopt);
        for (const auto& held : {vault::tokens_in_files(), vault::tokens_in_keyring()})
            for (const auto& token : replaced)
                EXPECT_EQ(std::find(held.begin(), held.end(), token), held.end()) << token;

        // The connector's own entry is lost; the next start has no token for it.
        if (with_secret_service()) {
            ASSERT_TRUE(vault::secret_service_delete(vault::kConnectorService,
                                                     std::string(vault::kConnectorAccountPrefix) + id));
        } else {
            ASSERT_TRUE(std::filesystem::remove(vault_folder / (id + ".connector-token")));
        }
        Start next;
        EXPECT_EQ(load_connector_token_masked(*next.state, id), std::nullopt);
    }
}

// A token stored while the keyring does not answer (its session bus out of reach) goes to the
// vault folder, beside the older item the keyring still holds: the answer says so, and that token
// is the one every later start uses, also once the keyring answers again.
TEST(ConnectorTokens, ATokenStoredWhileTheKeyringIsSilentIsUsedAtEveryLaterStart) {
    if (!with_secret_service()) GTEST_SKIP() << "needs a Secret Service (the rpc.secret_service test)";
    velkor::testing::TempDir home;
    velkor::testing::ScopedEnv home_env("HOME", home.path().string());
    velkor::testing::ScopedEnv xdg_env("XDG_DATA_HOME", (home.path() / "xdg").string());
    velkor::testing::ScopedEnv vault_env("VELKOR_VAULT_DIR", std::nullopt);
    struct Row {
        std::string place;  // "vendor_id" or "connector_id"
        std::string id;
        std::optional<std::string> (*load)(const ServerState&, std::string_view);
    };
    const std::vector<Row> rows = {
        {"vendor_id", "deepseek", load_vendor_token_masked},
        {"connector_id", "gh-silent-" + std::to_string(::getpid()), load_connector_token_masked},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.place);
        const std::string leaked = "sk-leaked-" + row.id, rotated = "sk-rotated-" + row.id;
        {
            Start first;
            EXPECT_EQ(first.ok("velkor.vault.set", {{row.place, row.id}, {"token", leaked}})["stored_in"],
                      "secret_service");
        }
        {
            velkor::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
            velkor::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.path() / "run").string());
            Start silent;
            Json error = silent.err("velkor.vault.set", {{row.place, row.id}, {"token", rotated}});
            if (!error.is_object()) error = Json::object();
            EXPECT_EQ(error.value("code", 0), -32603);
            EXPECT_EQ(error.value("message", "").rfind("token stored, but an older copy stays: Failed to remove the "
                                                       "older copy of a secret from the Secret Service",
                                                       0),
                      0u)
                << error.dump();
            EXPECT_EQ(row.load(*silent.state, row.id), rotated);
            Start again;  // a start while the keyring still does not answer
            EXPECT_EQ(row.load(*again.state, row.id), rotated);
        }
        Start answering;
        EXPECT_EQ(row.load(*answering.state, row.id), rotated);
        for (const auto& token : vault::tokens_in_keyring()) EXPECT_NE(token, leaked);
    }
}

}  // namespace
}  // namespace velkor::rpc
