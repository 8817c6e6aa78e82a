/*
 * Checks that secrets are replaced by ***MASKED*** in plain strings and in the string values of a
 * JSON tree. Secrets are applied one after the other in list order, each pass reading the text the
 * previous one left, so reordering the list can change the result. The JSON tests share the same
 * replacement rule and add that keys, numbers and nesting survive.
 */
#include "events/masking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velkor::events::masking::mask_secrets;
using velkor::events::masking::mask_text;
using velkor::util::Json;

namespace {
// Works on a copy because mask_text edits its argument in place, which lets the case table stay
// const.
std::string masked(std::string text, const std::vector<std::string>& secrets) {
    mask_text(text, secrets);
    return text;
}
}  // namespace

TEST(Masking, TextCases) {
    struct Case {
        std::vector<std::string> secrets;
        std::string in;
        std::string out;
    };
    // Matches are taken from left to right without overlap: "aa" uses the first two letters of
    // "aaa" and leaves one, and 13 letters fit twice into 27 with one left over. An empty secret
    // matches nothing.
    const Case cases[] = {
        {{}, "sk-123", "sk-123"},
        {{"sk-123"}, "sk-123", "***MASKED***"},
        {{"", "sk"}, "a sk b", "a ***MASKED*** b"},
        {{"sk"}, "x sk y sk z", "x ***MASKED*** y ***MASKED*** z"},
        {{"aa"}, "aaa", "***MASKED***a"},
        {{"abcd", "bc"}, "xabcdx", "x***MASKED***x"},     // longer first: replaced whole
        {{"bc", "abcd"}, "xabcdx", "xa***MASKED***dx"},   // shorter first: longer no longer occurs
        {{"SK-1"}, "sk-1", "sk-1"},                       // case-sensitive
        {{"x", "MASK"}, "x", "******MASKED***ED***"},     // replacement text is not protected
        {{"\xC3\xA9"}, "caf\xC3\xA9!", "caf***MASKED***!"},
        {{"t"}, "", ""},
        // Secrets at least as long as the replacement are replaced inside the text itself.
        {{"0123456789AB"}, "x0123456789AB0123456789ABy", "x***MASKED******MASKED***y"},
        {{"sk-live-abcdefgh"}, "sk-live-abcdefgh mid sk-live-abcdefgh", "***MASKED*** mid ***MASKED***"},
        {{"long-secret-value", "ue"}, "a long-secret-value ue", "a ***MASKED*** ***MASKED***"},
        {{std::string(13, 'a')}, std::string(27, 'a'), "***MASKED******MASKED***a"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked(c.in, c.secrets), c.out) << c.in;

    std::string untouched = "nothing here";
    const char* before = untouched.data();
    // The false result reports that neither secret occurred.
    EXPECT_FALSE(mask_text(untouched, std::vector<std::string>{"zz", "yy"}));
    EXPECT_EQ(untouched.data(), before);  // a clean text is not rebuilt
}

TEST(Masking, ValuesKeepKeysNumbersAndStructure) {
    const std::vector<std::string> secrets = {"12345", "tok"};
    // The key "tok" and the number 12345 both spell a secret, yet only string values may change.
    Json v = Json::parse(R"({"tok":"tok","n":12345,"s":"12345","deep":[{"a":[[{"b":"x tok y"}]]},true,null,1.5]})");
    mask_secrets(v, secrets);
    EXPECT_EQ(velkor::util::dump(v),
              R"({"deep":[{"a":[[{"b":"x ***MASKED*** y"}]]},true,null,1.5],"n":12345,"s":"***MASKED***","tok":"***MASKED***"})");

    Json same = Json::parse(R"({"tok":"tok"})");
    mask_secrets(same, {});
    EXPECT_EQ(same["tok"], "tok");
}

TEST(Masking, DeepNestingDoesNotExhaustTheStack) {
    Json v = "sk-1";
    // Builds the tree from the inside out, moving the value so far into a new one-element array on
    // each turn.
    for (int i = 0; i < 200000; ++i) {
        Json wrap = Json::array();
        wrap.push_back(std::move(v));
        v = std::move(wrap);
    }
    mask_secrets(v, std::vector<std::string>{"sk-1"});
    // Descends with a pointer in a loop, so the check itself needs no recursion either.
    const Json* p = &v;
    while (p->is_array()) p = &(*p)[0];
    EXPECT_EQ(*p, "***MASKED***");
}
