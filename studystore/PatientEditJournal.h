#pragma once

#include <functional>

class SqliteConnection;

// The journal of patient edits in the index: one row per stored file of an edit under way, committed
// once every rewritten copy is on disk, removed with the index update that ends the edit. An edit the
// journal still holds is finished by the next start, edit or deletion. Internal to studystore/.

// Creates the journal of patient edits when missing: one row per stored file of an edit under way
// (file_path, copy_path, study_uid, column_name, value). False when SQLite fails.
bool ensurePatientEditJournal(SqliteConnection& connection);

// Finishes the patient edits a stopped process left in the journal: each copy still there is
// renamed over its stored file, the index rows take the new value and the journal is emptied, in
// one transaction. Call with the store writer lock held. Returns how many edits were finished; on a
// failure the journal stays for the next try (and a line is logged).
int finishInterruptedPatientEdits(SqliteConnection& connection);

// Tests only: runs hook in every patient edit after its copies are written and synced, before the
// journal is committed (an empty hook removes it).
void setPatientEditCopiesWrittenHookForTesting(std::function<void()> hook);
