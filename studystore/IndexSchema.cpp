#include "studystore/IndexSchema.h"

#include <sqlite3.h>

#include "studystore/StudySummaries.h"

namespace {

constexpr const char* kIndexTable = "dicom_instances";

enum class ColumnListing { Found, NotFound, Unavailable };

// Looks for a column in the table's PRAGMA table_info listing. A listing that stops early with an
// error counts as not found, as the migration then simply tries to add the column.
ColumnListing findIndexColumn(SqliteConnection& connection, const std::string& column) {
    SqliteStatement listing;
    if (listing.prepare(connection, std::string("PRAGMA table_info(") + kIndexTable + ");") != SQLITE_OK) {
        return ColumnListing::Unavailable;
    }
    while (listing.step() == SQLITE_ROW) {
        if (columnString(listing, 1) == column) return ColumnListing::Found;
    }
    return ColumnListing::NotFound;
}

}  // namespace

bool ensureIndexSchema(SqliteConnection& connection) {
    if (connection.exec("CREATE TABLE IF NOT EXISTS dicom_instances ( sop_uid TEXT PRIMARY KEY, study_uid TEXT, "
                        "series_uid TEXT, patient_id TEXT, patient_name TEXT, study_tag TEXT, modality TEXT, "
                        "study_date TEXT, instance_number TEXT, number_of_frames TEXT, file_path TEXT NOT NULL, "
                        "ingested_at TEXT DEFAULT (datetime('now')));") != SQLITE_OK) {
        return false;
    }
    for (const char* column : {"study_tag", "instance_number", "number_of_frames"}) {
        if (!ensureIndexColumn(connection, column)) return false;
    }
    if (connection.exec("CREATE INDEX IF NOT EXISTS idx_dicom_instances_study_uid ON dicom_instances(study_uid);") !=
        SQLITE_OK) {
        return false;
    }
    if (connection.exec("CREATE INDEX IF NOT EXISTS idx_dicom_instances_series_uid ON dicom_instances(series_uid);") !=
        SQLITE_OK) {
        return false;
    }
    return ensureStudySummaries(connection);
}

bool ensureIndexColumn(SqliteConnection& connection, const std::string& column) {
    const ColumnListing listed = findIndexColumn(connection, column);
    if (listed == ColumnListing::Unavailable) return false;
    if (listed == ColumnListing::Found) return true;
    const std::string alter = std::string("ALTER TABLE ") + kIndexTable + " ADD COLUMN " + column + " TEXT;";
    if (connection.exec(alter.c_str()) == SQLITE_OK) return true;
    // Two first operations on an old database race to add the column; the loser finds it there.
    return findIndexColumn(connection, column) == ColumnListing::Found;
}

std::string columnString(const SqliteStatement& statement, int column) { return statement.columnText(column); }
