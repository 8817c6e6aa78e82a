/*
 * Checks that quoted() wraps text in double quotes and escapes it, using a table of inputs and
 * exact expected outputs.
 */
#include "util/quote.hpp"

#include <gtest/gtest.h>

using velkor::util::quoted;

TEST(Quoted, EscapesAsLogLinesShowThem) {
    const struct {
        // A std::string built with an explicit length, 9 in the third case, keeps its embedded
        // NUL.
        std::string in;
        const char* out;
    } cases[] = {
        {"/home/a/VELKOR", R"("/home/a/VELKOR")"},
        {"a\\b\"c'd", R"("a\\b\"c\'d")"},
        {std::string("t\tr\rn\nz\0e", 9), R"("t\tr\rn\nz\0e")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"e\xcc\x81", R"("e\u{301}")"},           // combining acute accent
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stays
        {"bad\xff\xc3", R"("bad\xFF\xC3")"},       // invalid and truncated UTF-8
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(std::string_view(c.in)), c.out);
}
