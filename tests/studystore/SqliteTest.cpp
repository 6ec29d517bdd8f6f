/*
 * Tests the SQLite wrappers SqliteConnection, SqliteStatement and SqliteTransaction on a scratch
 * database. Before each test the fixture opens a connection and creates a two-column table. The
 * tests pin down one-based binding and zero-based columns, empty text for NULL and non-UTF-8
 * values, rollback when a transaction is left uncommitted, and error text kept after a failed
 * prepare or open. They also cover descriptor release when a connection closes before its
 * statement, and a second writer waiting for the lock.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "studystore/Sqlite.h"
#include "support/TestSupport.h"

namespace {

class SqliteTest : public ::testing::Test {
protected:
    ScopedTemporaryFolder folder;
    SqliteConnection db;

    void SetUp() override {
        ASSERT_EQ(db.open(folder.path() + "/test.db"), SQLITE_OK);
        ASSERT_EQ(db.exec("CREATE TABLE t (a TEXT, b TEXT);"), SQLITE_OK);
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot return from a function with a
    // value.
    std::string count() {
        SqliteStatement statement;
        EXPECT_EQ(statement.prepare(db, "SELECT COUNT(*) FROM t;"), SQLITE_OK);
        EXPECT_EQ(statement.step(), SQLITE_ROW);
        return statement.columnText(0);
    }
};

TEST_F(SqliteTest, BindsFromOneAndReadsColumnsFromZero) {
    SqliteStatement insert;
    ASSERT_EQ(insert.prepare(db, "INSERT INTO t (a, b) VALUES (?, ?);"), SQLITE_OK);
    EXPECT_EQ(insert.bindText(1, std::string("first")), SQLITE_OK);
    EXPECT_EQ(insert.bindText(2, ""), SQLITE_OK);
    EXPECT_EQ(insert.step(), SQLITE_DONE);
    EXPECT_EQ(db.changes(), 1);
    insert.reset();
    // After reset, index 3 exceeds the statement's two placeholders, so SQLite reports
    // SQLITE_RANGE.
    EXPECT_EQ(insert.bindText(3, "x"), SQLITE_RANGE);

    SqliteStatement select;
    ASSERT_EQ(select.prepare(db, "SELECT a, b, NULL, CAST(x'FF' AS TEXT), 42 FROM t;"), SQLITE_OK);
    ASSERT_EQ(select.step(), SQLITE_ROW);
    EXPECT_EQ(select.columnText(0), "first");
    EXPECT_EQ(select.columnText(1), "");
    EXPECT_EQ(select.columnText(2), "");  // NULL
    EXPECT_EQ(select.columnText(3), "");  // not UTF-8
    EXPECT_EQ(select.columnInt64(4), 42);
    EXPECT_EQ(select.step(), SQLITE_DONE);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    {
        SqliteTransaction transaction(db);
        ASSERT_EQ(transaction.begin(), SQLITE_OK);
        ASSERT_EQ(db.exec("INSERT INTO t VALUES ('a', 'b');"), SQLITE_OK);
    }
    EXPECT_EQ(count(), "0");
    {
        SqliteTransaction transaction(db);
        ASSERT_EQ(transaction.begin(), SQLITE_OK);
        ASSERT_EQ(db.exec("INSERT INTO t VALUES ('a', 'b');"), SQLITE_OK);
        EXPECT_EQ(transaction.commit(), SQLITE_OK);
        EXPECT_FALSE(transaction.isActive());
    }
    EXPECT_EQ(count(), "1");
}

TEST_F(SqliteTest, FailedPrepareKeepsSQLiteText) {
    SqliteStatement statement;
    EXPECT_EQ(statement.prepare(db, "SELECT nope FROM t;"), SQLITE_ERROR);
    EXPECT_FALSE(statement.isPrepared());
    EXPECT_EQ(db.errorMessage(), "no such column: nope");
}

TEST_F(SqliteTest, FailedOpenKeepsHandleForItsText) {
    SqliteConnection other;
    EXPECT_EQ(other.open(folder.path() + "/missing/dir/x.db"), SQLITE_CANTOPEN);
    // The handle is kept after a failed open so that errorMessage can still read SQLite's text.
    EXPECT_TRUE(other.hasHandle());
    EXPECT_EQ(other.errorMessage(), "unable to open database file");
    other.close();
    EXPECT_FALSE(other.hasHandle());
}

// Descriptors this process holds open on path (the database file itself).
int openDescriptorsOn(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
    }
    return count;
}

TEST_F(SqliteTest, ConnectionClosedBeforeItsStatementIsReleasedWithTheStatement) {
    const std::string path = folder.path() + "/other.db";
    const int before = openDescriptorsOn(path);
    std::optional<SqliteConnection> other(std::in_place);
    ASSERT_EQ(other->open(path), SQLITE_OK);
    SqliteStatement statement;
    ASSERT_EQ(statement.prepare(*other, "SELECT 1;"), SQLITE_OK);
    ASSERT_EQ(statement.step(), SQLITE_ROW);
    EXPECT_GT(openDescriptorsOn(path), before);

    // A statement still prepared does not keep the connection: it goes with the statement.
    EXPECT_EQ(other->close(), SQLITE_OK);
    EXPECT_FALSE(other->hasHandle());
    other.reset();
    statement = SqliteStatement();
    EXPECT_EQ(openDescriptorsOn(path), before);
}

TEST_F(SqliteTest, SecondWriterWaitsInsteadOfFailingAtOnce) {
    SqliteConnection other;
    ASSERT_EQ(other.open(folder.path() + "/test.db"), SQLITE_OK);
    // db holds the write lock for 300 ms. The other connection's insert must wait for the commit
    // instead of returning SQLITE_BUSY at once.
    ASSERT_EQ(db.exec("BEGIN IMMEDIATE;"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        db.exec("COMMIT;");
    });
    EXPECT_EQ(other.exec("INSERT INTO t VALUES ('x', 'y');"), SQLITE_OK);
    release.join();
}

}  // namespace
