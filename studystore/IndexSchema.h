#pragma once

#include <string>

#include "studystore/Sqlite.h"

// The tables of the index database and the one column reader the store uses. Internal to
// studystore/.

// Creates the table, the migrated columns, both indexes and the study summaries (StudySummaries.h)
// when missing. False on the first failure; the caller reports it (SQLite's text is still on the
// connection).
bool ensureIndexSchema(SqliteConnection& connection);

// Adds a TEXT column to dicom_instances when it is missing. A failed ALTER TABLE counts as success
// when the column exists afterwards (another connection added it meanwhile).
bool ensureIndexColumn(SqliteConnection& connection, const std::string& column);

// The column of the current row as text: "" for NULL or bytes that are not UTF-8.
std::string columnString(const SqliteStatement& statement, int column);
