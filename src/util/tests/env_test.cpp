/*
 * Checks that env_text gives back a value that is valid UTF-8, and std::nullopt both for other
 * bytes and for a variable that is not set.
 */
#include "util/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velkor::util {
namespace {

TEST(Env, TextOnlyForValidUtf8Values) {
    const char* name = "VELKOR_ENV_TEST_VARIABLE";
    ::setenv(name, "caf\xC3\xA9", 1);
    EXPECT_EQ(env_text(name), std::optional<std::string>("caf\xC3\xA9"));
    ::setenv(name, "", 1);
    EXPECT_EQ(env_text(name), std::optional<std::string>(""));  // set, though empty
    ::setenv(name, "/home/\xFF", 1);
    // 0xFF occurs nowhere in UTF-8.
    EXPECT_EQ(env_text(name), std::nullopt);
    ::unsetenv(name);
    EXPECT_EQ(env_text(name), std::nullopt);
}

}  // namespace
}  // namespace velkor::util
