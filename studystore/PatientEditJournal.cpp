/*
 * Creates the journal table of patient edits and finishes the edits a stopped process left in it.
 * The finishing pass reads every journal row, groups the files by their (study, column, value)
 * edit, renames each remaining copy over its stored file and syncs the folders touched. Inside one
 * index transaction it then sets the new value on the study's rows and empties the journal. A
 * failure at any step returns 0 without committing, so the journal rows stay for the next call.
 */
#include "studystore/PatientEditJournal.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "studystore/Sqlite.h"
#include "studystore/StorePaths.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;

bool ensurePatientEditJournal(SqliteConnection& db) {
    return db.exec(
               "CREATE TABLE IF NOT EXISTS patient_edit_journal (file_path TEXT PRIMARY KEY, copy_path TEXT NOT "
               "NULL, study_uid TEXT NOT NULL, column_name TEXT NOT NULL, value TEXT NOT NULL);") == SQLITE_OK;
}

int finishInterruptedPatientEdits(SqliteConnection& db) {
    struct Entry {
        std::string filePath;
        std::string copyPath;
    };
    // (study, column, value) of each edit in the journal, with its files.
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<Entry>> edits;
    {
        SqliteStatement query;
        if (query.prepare(db,
                          "SELECT file_path, copy_path, study_uid, column_name, value FROM patient_edit_journal;") !=
            SQLITE_OK) {
            return 0;
        }
        while (query.step() == SQLITE_ROW) {
            edits[{query.columnText(2), query.columnText(3), query.columnText(4)}].push_back(
                {query.columnText(0), query.columnText(1)});
        }
    }
    if (edits.empty()) return 0;

    const std::string storeDir = standardizedPath(storeFilesDirectory(storeDataRoot()));
    SqliteTransaction transaction(db);
    if (transaction.begin() != SQLITE_OK) return 0;
    int finished = 0;
    for (const auto& [key, entries] : edits) {
        const auto& [studyUID, column, value] = key;
        // The column name is pasted into the UPDATE text below, so only these two known names may
        // reach it.
        if (column != "patient_id" && column != "patient_name") continue;
        std::set<std::string> folders;
        for (const Entry& entry : entries) {
            // Entries naming a path outside the current store are not renamed, though the study's
            // rows are still updated.
            if (!pathIsInside(entry.filePath, storeDir) || !pathIsInside(entry.copyPath, storeDir)) continue;
            std::error_code ec;
            // A copy already gone was renamed into place before the process stopped.
            if (!fs::exists(fs::symlink_status(entry.copyPath, ec))) continue;
            if (::rename(entry.copyPath.c_str(), entry.filePath.c_str()) != 0) {
                systemLogf("[PatientEdit] failed to finish the edit of %s: %s", entry.filePath.c_str(),
                           Error::posix(errno).description().c_str());
                return 0;  // the journal stays for the next try
            }
            folders.insert(fs::path(entry.filePath).parent_path().string());
        }
        // The renames are made durable on disk before the index is changed to match them.
        for (const std::string& folder : folders) syncPath(folder, true);
        SqliteStatement update;
        if (update.prepare(db, "UPDATE dicom_instances SET " + column + " = ? WHERE study_uid = ?;") != SQLITE_OK) {
            return 0;
        }
        update.bindText(1, value);
        update.bindText(2, studyUID);
        if (update.step() != SQLITE_DONE) return 0;
        systemLogf("[PatientEdit] finished an interrupted edit of study %s (%zu files)", studyUID.c_str(),
                   entries.size());
        ++finished;
    }
    // The journal is cleared in the same transaction as the updates, so a failed commit leaves the
    // journal for a rerun.
    if (db.exec("DELETE FROM patient_edit_journal;") != SQLITE_OK || transaction.commit() != SQLITE_OK) return 0;
    return finished;
}
