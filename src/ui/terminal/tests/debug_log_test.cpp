// The trace file lives in a private folder and is written only while tracing is on.
#include "ui/terminal/debug_log.hpp"

#include "support/stand_ins.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velkor::ui::terminal {
namespace {

// Writes through debugLog with tracing off and then on, and checks both the text that reaches the
// disk and the permission bits of the folder and file. The folder comes from an environment
// variable pointed into a temporary directory.
TEST(DebugLogTest, AppendsLinesInAPrivateFolderOnlyWhenEnabled) {
    velkor::testing::TempDir dir;
    velkor::testing::ScopedEnv priv("VELKOR_TERM_PRIVATE_DIR", (dir.path() / "p").string());
    setDebugLogEnabledForTesting(false);
    debugLog("off\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p" / "velkor-term-debug.log"));
    setDebugLogEnabledForTesting(true);
    debugLog("pty.start rows=24 cols=80 running=true\n");
    debugLog("publish rows=1\n");
    // The switch outlives this test, so it is turned off again for whatever runs next.
    setDebugLogEnabledForTesting(false);
    const auto file = dir.path() / "p" / "velkor-term-debug.log";
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    // The exact match shows that "off" was dropped and that the second call appended.
    EXPECT_EQ(ss.str(), "pty.start rows=24 cols=80 running=true\npublish rows=1\n");
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the group and other bits are checked; the owner's bits are left open.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(DebugLogTest, RefusesFoldersOpenToOthersOrNotFolders) {
    velkor::testing::TempDir dir;
    const auto open = dir.path() / "open";
    std::filesystem::create_directory(open);
    // Gives mode 0707, set explicitly because the umask could strip bits at creation.
    std::filesystem::permissions(open, std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
    EXPECT_FALSE(ensurePrivateFolder(open));
    const auto file = dir.write("file", "x");
    EXPECT_FALSE(ensurePrivateFolder(file));
    EXPECT_TRUE(ensurePrivateFolder(dir.path() / "fresh"));
}

}  // namespace
}  // namespace velkor::ui::terminal
