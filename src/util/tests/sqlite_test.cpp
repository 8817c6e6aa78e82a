#include "util/sqlite.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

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

// Every failed call is logged, with what it ran, unless a scope on the calling thread says its
// owner logs it: a scope on another thread silences nothing here, and one that ends ends it.
TEST(SqliteStatement, FailuresAreLoggedUnlessTheCallerLogsThem) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    constexpr std::string_view kTwice = "INSERT INTO t (id) VALUES (1);";
    ASSERT_TRUE(db->run(kTwice));
    // The lines logged while `around` makes the failing calls (a refused write, a mistyped read).
    using Calls = std::function<void()>;
    auto failures = [&](const std::function<void(const Calls&)>& around) {
        LogCapture logs;
        around([&] {
            auto refused = db->run(kTwice);
            EXPECT_FALSE(refused);
            auto mistyped = db->prepare("SELECT id FROM t");
            EXPECT_TRUE(mistyped && *mistyped->step());
            EXPECT_FALSE(mistyped->text(0));
        });
        return logs.records();
    };
    struct Case {
        const char* name;
        std::function<void(const Calls&)> around;
        std::size_t lines;
    };
    const std::vector<Case> cases = {
        {"no scope", [](const auto& calls) { calls(); }, 2},
        {"a scope", [](const auto& calls) { FailuresLoggedByCaller scope; calls(); }, 0},
        {"nested scopes, the inner one ended",
         [](const auto& calls) {
             FailuresLoggedByCaller outer;
             { FailuresLoggedByCaller inner; }
             calls();
         },
         0},
        {"a scope that ended", [](const auto& calls) { { FailuresLoggedByCaller scope; } calls(); }, 2},
        {"a scope on another thread",
         [](const auto& calls) {
             std::thread other([&] {
                 FailuresLoggedByCaller scope;
                 calls();
             });
             other.join();
             calls();
         },
         2},
    };
    for (const auto& c : cases) {
        const auto lines = failures(c.around);
        ASSERT_EQ(lines.size(), c.lines) << c.name;
        for (const auto& line : lines) EXPECT_EQ(line.level, LogLevel::Error) << c.name;
        if (c.lines == 2) {
            EXPECT_EQ(lines[0].message, "SQLite call failed: UNIQUE constraint failed: t.id in: " + std::string(kTwice))
                << c.name;
            EXPECT_EQ(lines[1].message.rfind("SQLite read failed: Invalid column type Integer at index: 0", 0), 0u)
                << c.name << ": " << lines[1].message;
        }
    }
}

// Statements are kept and handed out again for the same text: a kept one carries no binding from
// its last use, a query nested in a run of itself gets a statement of its own, a kept one holds no
// read open (a checkpoint on another connection completes), and one still out when its connection
// closes is finalized when it goes.
TEST(SqliteStatement, KeptStatementsStartAfresh) {
    char name[] = "/tmp/velkor-sqlite-test-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string path = name;
    {
        auto db = Connection::open(path);
        ASSERT_TRUE(db) << db.error().message();
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);"));
        constexpr std::string_view kInsert = "INSERT INTO t (id, body) VALUES (?1, ?2);";
        for (int i = 1; i <= 3; ++i) {
            auto insert = db->prepare(kInsert);
            ASSERT_TRUE(insert);
            ASSERT_TRUE(insert->bind(1, std::int64_t{i}));
            if (i == 1) {
                ASSERT_TRUE(insert->bind(2, "one"));  // later runs leave ?2 unbound: NULL
            }
            ASSERT_TRUE(insert->run());
        }
        {
            auto nulls = db->prepare("SELECT count(*) FROM t WHERE body IS NULL;");
            ASSERT_TRUE(nulls && *nulls->step());
            EXPECT_EQ(nulls->integer(0).value_or(-1), 2);
        }

        // Nested: the outer run keeps its place while the same text runs inside it.
        constexpr std::string_view kAll = "SELECT id FROM t ORDER BY id;";
        auto outer = db->prepare(kAll);
        ASSERT_TRUE(outer);
        std::vector<std::int64_t> seen;
        while (*outer->step()) {
            seen.push_back(outer->integer(0).value_or(-1));
            auto inner = db->prepare(kAll);
            ASSERT_TRUE(inner);
            ASSERT_NE(inner->get(), outer->get());
            int rows = 0;
            while (*inner->step()) ++rows;
            EXPECT_EQ(rows, 3);
        }
        EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));

        // A statement stepped part-way and put back holds no read: a full checkpoint from another
        // connection, which waits for no reader here, empties the log.
        {
            auto partial = db->prepare(kAll);
            ASSERT_TRUE(partial && *partial->step());
        }
        auto other = Connection::open(path);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->exec("INSERT INTO t (body) VALUES ('four');"));
        auto checkpoint = other->prepare("PRAGMA wal_checkpoint(TRUNCATE);");
        ASSERT_TRUE(checkpoint && *checkpoint->step());
        EXPECT_EQ(checkpoint->integer(0).value_or(-1), 0) << "the checkpoint was held up by a reader";

        // Still out when its connection closes: finalized as it goes, the handle closed after it.
        auto late = db->prepare(kAll);
        ASSERT_TRUE(late && *late->step());
        db->close();
        EXPECT_EQ(late->integer(0).value_or(-1), 1);
    }
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
}

}  // namespace
}  // namespace velkor::util::sqlite
