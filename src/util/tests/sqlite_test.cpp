#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velkor::util::sqlite {
namespace {

// Every way of handing over empty text, including a view whose data pointer is null, stores empty
// text: a NOT NULL column accepts it and it reads back as "" of storage class Text.
TEST(SqliteStatement, EmptyTextBindsAsEmptyTextNotNull) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));

    const std::string empty_string;
    const std::string_view views[] = {std::string_view(), std::string_view(""), std::string_view(empty_string)};
    for (std::string_view view : views) {
        auto insert = db->prepare("INSERT INTO t (body) VALUES (?1)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, view));
        auto inserted = insert->run();
        ASSERT_TRUE(inserted) << (view.data() == nullptr ? "null data: " : "") << inserted.error().message();
    }

    auto read = db->prepare("SELECT body, typeof(body) FROM t ORDER BY id");
    ASSERT_TRUE(read);
    int rows = 0;
    while (true) {
        auto step = read->step();
        ASSERT_TRUE(step);
        if (!*step) break;
        ++rows;
        EXPECT_EQ(read->text(0).value_or("<error>"), "");
        EXPECT_EQ(read->text(1).value_or("<error>"), "text");
    }
    EXPECT_EQ(rows, 3);
}

}  // namespace
}  // namespace velkor::util::sqlite
