/*
 * Wraps an error that has a code in two contexts, and checks that the code and the innermost error
 * can still be reached through the outermost one.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

using velkor::util::Error;

TEST(Error, ContextChainShowsOutermostAloneAndWholeOnRequest) {
    Error root = Error("database is locked").with_code(5);
    Error e = root.context("Failed to insert harness_event").context("Failed to emit");
    EXPECT_EQ(e.message(), "Failed to emit");
    EXPECT_EQ(e.full(), "Failed to emit: Failed to insert harness_event: database is locked");
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(e.root().message(), "database is locked");
    EXPECT_EQ(Error("plain").full(), "plain");
}
