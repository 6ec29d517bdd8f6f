/*
 * Test helpers that copy fixtures, list folder contents in sorted order, and run SQL straight
 * against the index database at storeDataRoot()/db/zuvarin.db under the current HOME. Each SQL
 * helper opens its own SqliteConnection for the call and keeps nothing between calls. As a result,
 * a call sees whatever the store has written by then, and tests can change rows behind the store's
 * back.
 */
#include "StoreTestSupport.h"

#include <algorithm>
#include <filesystem>

#include <sqlite3.h>

#include "platform/FileSystem.h"
#include "studystore/Sqlite.h"
#include "studystore/ZuvIngestStore.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

// DCMTK's dictionary is set up once, before any test thread starts.
void zuvTestSetUpBeforeThreads() { loadDicomDictionary(); }

std::string copyFixture(const std::string& name, const std::string& folder, const std::string& newName) {
    // An empty newName falls back to name. For example, copyFixture("mono16.dcm", "/tmp/a") gives
    // "/tmp/a/mono16.dcm".
    const std::string target = folder + "/" + (newName.empty() ? name : newName);
    fs::create_directories(folder);
    // overwrite_existing lets a test copy the same fixture into one folder twice. This overload of
    // copy_file throws on failure instead of returning a code.
    fs::copy_file(fixturesFolder() + "/" + name, target, fs::copy_options::overwrite_existing);
    return target;
}

std::string testDataRoot() { return storeDataRoot(); }

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overloads, a missing or unreadable folder ends the loop quietly, so the
    // result is an empty list rather than an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Sorting makes the result independent of directory order, so tests can compare it with a
    // fixed vector.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> filesUnder(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Only non-directory entries are kept, each relative to folder; a file two levels down
        // comes out as "a/b.dcm".
        if (!it->is_directory()) files.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

int execOnIndex(const std::string& sql) {
    SqliteConnection db;
    int rc = db.open(storeDataRoot() + "/db/zuvarin.db");
    // An open failure returns the open's code, so the caller cannot tell it apart from an exec
    // failure except by the value.
    if (rc != SQLITE_OK) return rc;
    return db.exec(sql.c_str());
}

std::vector<std::vector<std::string>> queryIndex(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    SqliteConnection db;
    // Open and prepare failures both return an empty result, which looks the same as a query that
    // matched no rows.
    if (db.open(storeDataRoot() + "/db/zuvarin.db") != SQLITE_OK) return rows;
    SqliteStatement statement;
    if (statement.prepare(db, sql) != SQLITE_OK) return rows;
    while (statement.step() == SQLITE_ROW) {
        std::vector<std::string> row;
        // The column count is read from the prepared statement, so every row has as many entries
        // as the query has columns.
        for (int i = 0; i < sqlite3_column_count(statement.handle()); ++i) row.push_back(statement.columnText(i));
        rows.push_back(std::move(row));
    }
    return rows;
}
