#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreTestSupport.h"
#include "studystore/IndexConnection.h"
#include "studystore/StoreErrors.h"
#include "studystore/Sqlite.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class IndexConnectionTest : public ::testing::Test {
protected:
    ScopedTemporaryHome home;

    static IndexConnection& acquire() {
        Error error;
        IndexConnection* index = IndexConnection::acquire(kStudiesSchemaFailed, &error);
        if (!index) ADD_FAILURE() << error.message;
        return *index;
    }

    static std::string pragma(IndexConnection& index, const char* sql) {
        SqliteStatementUse statement = index.statement(sql);
        return statement && statement->step() == SQLITE_ROW ? statement->columnText(0) : std::string("?");
    }
};

TEST_F(IndexConnectionTest, OneKeptConnectionPerThreadInWalModeWithFullSync) {
    IndexConnection& first = acquire();
    sqlite3* handle = first.connection().handle();
    // On one thread, acquire gives back the same object and the same SQLite handle each time.
    EXPECT_EQ(&acquire(), &first);
    EXPECT_EQ(acquire().connection().handle(), handle);
    EXPECT_EQ(pragma(first, "PRAGMA journal_mode;"), "wal");
    // Synchronous level 2 is SQLite's FULL setting.
    EXPECT_EQ(pragma(first, "PRAGMA synchronous;"), "2");

    sqlite3* other = nullptr;
    // The thread is joined before the comparison. Its connection must differ from the test
    // thread's.
    std::thread([&] { other = acquire().connection().handle(); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, handle);
}

TEST_F(IndexConnectionTest, StatementsAreKeptAndResetAfterEachUse) {
    IndexConnection& index = acquire();
    sqlite3_stmt* kept = nullptr;
    {
        SqliteStatementUse use = index.statement("SELECT sop_uid FROM dicom_instances WHERE study_uid = ?;");
        ASSERT_TRUE(use);
        kept = use->handle();
        use->bindText(1, "1.2.3");
        EXPECT_EQ(use->step(), SQLITE_DONE);
    }
    // Once the use object leaves scope, the statement is no longer busy. The same SQL text then
    // gives back the same prepared handle.
    EXPECT_EQ(sqlite3_stmt_busy(kept), 0);
    SqliteStatementUse again = index.statement("SELECT sop_uid FROM dicom_instances WHERE study_uid = ?;");
    EXPECT_EQ(again->handle(), kept);
    EXPECT_EQ(sqlite3_bind_parameter_count(kept), 1);

    int rc = SQLITE_OK;
    // SQL that fails to prepare yields an empty use, sets rc to SQLITE_ERROR, and leaves SQLite's
    // message on the connection.
    EXPECT_FALSE(index.statement("SELECT x FROM nowhere;", &rc));
    EXPECT_EQ(rc, SQLITE_ERROR);
    EXPECT_EQ(index.connection().errorMessage(), "no such table: nowhere");
}

// The log is given its working size in zeros once; commits then write over them, through several
// checkpoints, and a copy of the files taken while the connection is open (what a crash leaves)
// reads back exactly the committed rows: the zeros past the last frame are never taken for frames.
TEST_F(IndexConnectionTest, APresizedLogKeepsItsSizeAndRecoversExactlyTheCommittedRows) {
    IndexConnection& index = acquire();
    const std::string database = index.databasePath();
    int rows = 0;
    // Each row gets its own BEGIN IMMEDIATE transaction. presizeWriteAheadLog is called inside it,
    // after the begin and before the insert.
    auto commitRows = [&](int count) {
        for (int i = 0; i < count; ++i) {
            SqliteTransaction transaction(index.connection());
            ASSERT_EQ(transaction.begin("BEGIN IMMEDIATE TRANSACTION;"), SQLITE_OK);
            index.presizeWriteAheadLog();
            SqliteStatementUse insert =
                index.statement("INSERT INTO dicom_instances (sop_uid, study_uid, file_path) VALUES (?, '1.2', ?);");
            ASSERT_TRUE(insert);
            const std::string uid = "1.2.3." + std::to_string(rows);
            insert->bindText(1, uid);
            insert->bindText(2, "/nowhere/" + uid + ".dcm");
            ASSERT_EQ(insert->step(), SQLITE_DONE);
            ASSERT_EQ(transaction.commit("COMMIT;"), SQLITE_OK);
            ++rows;
        }
    };
    commitRows(1);
    const auto presized = fs::file_size(database + "-wal");
    // A single commit already leaves a log file of over 1,000,000 bytes, which is the presized
    // length.
    EXPECT_GT(presized, 1000000u);
    // Well past one checkpoint's worth of pages: the log is written again from its start.
    commitRows(400);
    // After 400 more commits, the log may grow at most 64 KiB past its presized length.
    EXPECT_LE(fs::file_size(database + "-wal"), presized + 64 * 1024);

    ScopedTemporaryFolder crash;
    // The database and its log are copied while the connection stays open. Opening the copy then
    // replays the log, as after a crash.
    fs::copy_file(database, crash.path() + "/copy.db");
    fs::copy_file(database + "-wal", crash.path() + "/copy.db-wal");
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open((crash.path() + "/copy.db").c_str(), &copy), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT COUNT(*), MAX(rowid) FROM dicom_instances;", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // The copy must hold all 401 committed rows: no fewer, and none read from the zeros.
    EXPECT_EQ(sqlite3_column_int(count, 0), rows);
    sqlite3_finalize(count);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(copy, "PRAGMA integrity_check;", nullptr, nullptr, &message), SQLITE_OK);
    sqlite3_free(message);
    sqlite3_close(copy);
}

TEST_F(IndexConnectionTest, ReplacedDatabaseFileIsOpenedAfreshWithItsSchema) {
    sqlite3* before = acquire().connection().handle();
    ASSERT_NE(before, nullptr);
    // Another file takes the database's name (a restored copy, say): the next operation uses it and
    // gives it the schema.
    const std::string path = testDataRoot() + "/db/zuvarin.db";
    {
        SqliteConnection replacement;
        ASSERT_EQ(replacement.open(path + ".new"), SQLITE_OK);
        ASSERT_EQ(replacement.exec("CREATE TABLE unrelated (x);"), SQLITE_OK);
    }
    // The rename puts a different file at the path while the kept connection still has the old one
    // open. The next acquire must open the new file and add the schema.
    fs::rename(path + ".new", path);
    IndexConnection& after = acquire();
    EXPECT_EQ(queryIndex("SELECT name FROM sqlite_master WHERE name = 'dicom_instances';").size(), 1u);
    EXPECT_EQ(pragma(after, "PRAGMA journal_mode;"), "wal");
}

TEST_F(IndexConnectionTest, MissingDatabaseFolderIsMadeAgain) {
    acquire();
    // Removing the whole db folder must not break the next acquire. It recreates zuvarin.db with
    // an empty dicom_instances table, so the count is "0".
    fs::remove_all(testDataRoot() + "/db");
    IndexConnection& index = acquire();
    EXPECT_TRUE(fs::exists(testDataRoot() + "/db/zuvarin.db"));
    EXPECT_EQ(pragma(index, "SELECT COUNT(*) FROM dicom_instances;"), "0");
}

}  // namespace
