// The DeepSeek vendor's API base from DEEPSEEK_API_BASE, as the registry reads it at start-up.
#include "daemon/server.hpp"
#include "support/scoped_env.hpp"

#include "util/log.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor::daemon {
namespace {

// Each row builds a new registry under its own value of the variable and judges the outcome from
// the captured log and the presence of the vendor.
TEST(DeepSeekApiBase, TakenFromTheEnvironmentOnlyWhenAnHttpUrl) {
    struct Case {
        std::optional<std::string> value;
        util::LogLevel level;
        // Part of the expected message, to be found exactly once at `level`; when empty, `level`
        // is not looked at.
        std::string logged;
    };
    // The third row expects the trailing slash gone from the logged address, the fourth the
    // scheme's capitals kept.
    const Case cases[] = {
        // Unset or empty: the hosted service, and nothing logged about it.
        {std::nullopt, util::LogLevel::Info, ""},
        {"", util::LogLevel::Info, ""},
        {"http://127.0.0.1:9/", util::LogLevel::Info, "DeepSeek API base from DEEPSEEK_API_BASE: http://127.0.0.1:9"},
        {"HTTPS://proxy.example/v1", util::LogLevel::Info,
         "DeepSeek API base from DEEPSEEK_API_BASE: HTTPS://proxy.example/v1"},
        // Credentials in the address never reach the log.
        {"https://user:pw@proxy.example/v1", util::LogLevel::Info,
         "DeepSeek API base from DEEPSEEK_API_BASE: https://***@proxy.example/v1"},
        {"ftp://proxy.example", util::LogLevel::Warn,
         "DEEPSEEK_API_BASE is not an http(s) URL; using https://api.deepseek.com"},
        {"http://", util::LogLevel::Warn, "DEEPSEEK_API_BASE is not an http(s) URL"},
        {"http://host/a b", util::LogLevel::Warn, "DEEPSEEK_API_BASE is not an http(s) URL"},
        {"http://host\r\nX: y", util::LogLevel::Warn, "DEEPSEEK_API_BASE is not an http(s) URL"},
    };
    // Never run: it only lends its executor, and it outlives each registry made in the loop.
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        testing::ScopedEnv env("DEEPSEEK_API_BASE", c.value);
        // Has to exist before the registry is built, since the lines under test are logged during
        // that call.
        util::LogCapture logs;
        auto registry = make_vendor_registry(io.get_executor());
        // Holds for refused values too: a bad address must not cost the vendor its place.
        EXPECT_TRUE(registry.contains("deepseek"));
        if (c.logged.empty()) {
            for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("DEEPSEEK_API_BASE"), std::string::npos) << r.message;
        } else {
            EXPECT_EQ(logs.find(c.level, c.logged).size(), 1u);
        }
        // Checked on every captured line, so a password leaking through some other message fails
        // as well.
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("pw@"), std::string::npos) << r.message;
    }
}

}  // namespace
}  // namespace velkor::daemon
