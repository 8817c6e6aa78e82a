/*
 * Checks the strict JSON reader by parsing short texts and comparing either the resulting value or
 * the exact error text and position. Parsing returns a value or an error, so a test asserts which
 * one it got before looking inside. The options relax single rules, namely duplicate keys, nesting
 * depth and lone surrogates, and those tests set one option against the default behaviour.
 */
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using velkor::util::Json;
using velkor::util::parse_json_strict;
using velkor::util::parse_ordered_json_strict;
using velkor::util::StrictJsonOptions;

TEST(StrictJson, ReadsEveryValueKind) {
    auto v = parse_json_strict(
        R"( {"b":[1,-2,3.5,true,false,null],"a":"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","c":{}, "d":[]} )");
    ASSERT_TRUE(v.has_value()) << v.error().with_position();
    EXPECT_EQ((*v)["a"].get<std::string>(), "x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*v)["b"][1].is_number_integer());
    EXPECT_EQ((*v)["b"][1].get<std::int64_t>(), -2);
    EXPECT_TRUE((*v)["b"][2].is_number_float());
    // The keys were read as b, a, c, d but are written in sorted order. The escaped slash comes
    // back as a plain one, and characters outside ASCII are written as raw UTF-8.
    EXPECT_EQ(velkor::util::dump(*v),
              "{\"a\":\"x\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\",\"b\":[1,-2,3.5,true,false,null],\"c\":{},\"d\":[]}");
}

TEST(StrictJson, IntegerRangesPickTheRightRepresentation) {
    // This is 2^64 - 1, the largest unsigned 64-bit value; the negative limit below is -2^63.
    auto max_u = parse_json_strict("18446744073709551615");
    ASSERT_TRUE(max_u);
    EXPECT_EQ(max_u->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    auto min_i = parse_json_strict("-9223372036854775808");
    ASSERT_TRUE(min_i);
    EXPECT_TRUE(min_i->is_number_integer());
    EXPECT_EQ(min_i->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    // One step past either limit is not an error: the number becomes floating point and may lose
    // digits. -9223372036854775809, for example, has no exact double.
    auto wide = parse_json_strict("18446744073709551616");
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->is_number_float());
    auto below = parse_json_strict("-9223372036854775809");
    ASSERT_TRUE(below);
    EXPECT_TRUE(below->is_number_float());
}

TEST(StrictJson, OrderedFormKeepsTextOrder) {
    // Key z stays ahead of a here, whereas the plain form would sort them.
    auto v = parse_ordered_json_strict(R"({"z":1,"a":{"y":2,"b":3}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(velkor::util::dump(*v), R"({"z":1,"a":{"y":2,"b":3}})");
    auto dup = parse_ordered_json_strict(R"({"z":1,"z":2})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `z`");
}

// Lines count from 1, and the column is the number of bytes read on that line, including the
// offending one. Empty input therefore fails at column 0.
struct BadCase {
    const char* text;
    const char* message;
    std::size_t line;
    std::size_t column;
};

TEST(StrictJson, FailuresHaveFixedTextsAndPositions) {
    const BadCase cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"   ", "EOF while parsing a value", 1, 3},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"[1", "EOF while parsing a list", 1, 2},
        {"{\"a\":1", "EOF while parsing an object", 1, 6},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{1:2}", "key must be a string", 1, 2},
        {"[1,]", "trailing comma", 1, 4},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"[1]x", "trailing characters", 1, 4},
        {"tru", "EOF while parsing a value", 1, 3},
        {"trUe", "expected ident", 1, 3},
        {"@", "expected value", 1, 1},
        {"01", "invalid number", 1, 2},
        {"-x", "invalid number", 1, 2},
        {"1.x", "invalid number", 1, 3},
        {"1e400", "number out of range", 1, 5},
        {"\"\\x\"", "invalid escape", 1, 3},
        {"\"\\u12G4\"", "invalid escape", 1, 6},
        {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"\"\xff\"", "invalid unicode code point", 1, 2},
        {"\"\xC0\xAF\"", "invalid unicode code point", 1, 2},
        {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 2},
        {"{\"k\":1,\"k\":2}", "duplicate field `k`", 1, 10},
        {"[\n{\"a\":1,\n\"a\":2}]", "duplicate field `a`", 3, 3},
    };
    for (const auto& c : cases) {
        auto v = parse_json_strict(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error().message, c.message) << c.text;
        EXPECT_EQ(v.error().line, c.line) << c.text;
        EXPECT_EQ(v.error().column, c.column) << c.text;
    }
    auto v = parse_json_strict("[1,");
    EXPECT_EQ(v.error().with_position(), "EOF while parsing a value at line 1 column 3");
    // Converting to the general error type drops the position and keeps the text.
    EXPECT_EQ(v.error().to_error().message(), "EOF while parsing a value");
}

TEST(StrictJson, DuplicateKeysMayBeAllowed) {
    StrictJsonOptions options;
    options.reject_duplicate_keys = false;
    auto v = parse_json_strict(R"({"k":1,"k":2})", options);
    ASSERT_TRUE(v);
    // The later value replaces the earlier one.
    EXPECT_EQ((*v)["k"], 2);
}

TEST(StrictJson, DepthIsBoundedWithoutExhaustingTheStack) {
    // Gives n opening brackets followed by n closing ones, so n is both the depth and the column
    // of the innermost opening bracket.
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_json_strict(nested(128)));
    auto over = parse_json_strict(nested(129));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "recursion limit exceeded");
    // The 129th bracket itself is refused, before anything inside it is read.
    EXPECT_EQ(over.error().column, 129u);

    // Hostile depth far beyond any stack.
    std::string deep;
    // Makes 5,000,000 bytes of objects that are never closed. The expected error is the depth
    // limit and not an end of input, so parsing has to stop early, and objects count towards the
    // depth as arrays do.
    for (int i = 0; i < 1'000'000; ++i) deep += "{\"a\":";
    auto hostile = parse_json_strict(deep);
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().message, "recursion limit exceeded");

    StrictJsonOptions shallow;
    // The number inside does not count as a level: [[1]] has depth 2 and [[[1]]] has depth 3.
    shallow.max_depth = 2;
    EXPECT_TRUE(parse_json_strict("[[1]]", shallow));
    EXPECT_FALSE(parse_json_strict("[[[1]]]", shallow));
}

TEST(StrictJson, LoneSurrogatesMayBeKeptForTheCallerToPair) {
    StrictJsonOptions keep;
    keep.keep_lone_surrogates = true;
    struct Case {
        const char* text;
        std::string value;
    };
    // A kept half is written as three bytes, D83D as ED A0 BD. That is not valid UTF-8, so the
    // caller has to pair or replace halves before using the text. In the last case the first high
    // half stays alone and the second one pairs up.
    const Case cases[] = {
        {R"("\ud83d")", "\xED\xA0\xBD"},
        {R"("\ude42!")", "\xED\xB9\x82!"},
        {R"("\ud83d\ude42")", "\xF0\x9F\x99\x82"},             // a whole pair is still one character
        {R"("\ud83d\u0041")", "\xED\xA0\xBD" "A"},             // a high half not followed by a low one
        {R"("\ud83d\ud83d\ude42")", "\xED\xA0\xBD\xF0\x9F\x99\x82"},
    };
    for (const auto& c : cases) {
        auto v = parse_json_strict(c.text, keep);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
        // Without the option the same texts that hold a lone half are refused.
        if (c.value.find('\xED') != std::string::npos) {
            EXPECT_FALSE(parse_json_strict(c.text).has_value()) << c.text;
        }
    }
    // The option relaxes the pairing alone; an escape with bad hex digits is still refused.
    EXPECT_FALSE(parse_json_strict(R"("\ud83d\uZZZZ")", keep).has_value());
}
