/*
 * Two read-only queries on dicom_instances. Each runs through the statement that IndexConnection
 * keeps for its SQL text, and binds the study UID as parameter 1.
 */
#include "studystore/IndexReads.h"

#include <sqlite3.h>

#include "studystore/IndexConnection.h"
#include "studystore/IndexSchema.h"

StudyPathsRead readStudyFilePaths(IndexConnection& index, const std::string& studyUID, std::set<std::string>& paths) {
    SqliteStatementUse query = index.statement("SELECT file_path FROM dicom_instances WHERE study_uid = ?;");
    if (!query) return StudyPathsRead::PrepareFailed;
    query->bindText(1, studyUID);
    int step;
    while ((step = query->step()) == SQLITE_ROW) {
        std::string path = query->columnText(0);
        // Rows with an empty path are skipped. The set drops a path that appears in more than one
        // row.
        if (!path.empty()) paths.insert(std::move(path));
    }
    // The loop stops at the first step that is not a row. SQLITE_DONE means every row was read;
    // any other code is a step failure.
    return step == SQLITE_DONE ? StudyPathsRead::Done : StudyPathsRead::StepFailed;
}

std::string existingStudyTag(IndexConnection& index, const std::string& studyUID) {
    // An empty UID skips the query and gives the same "" as a study with no tag.
    if (studyUID.empty()) return {};
    SqliteStatementUse query = index.statement(
        "SELECT study_tag FROM dicom_instances WHERE study_uid = ? AND study_tag IS NOT NULL AND study_tag <> '' "
        "LIMIT 1;");
    if (!query || query->bindText(1, studyUID) != SQLITE_OK) return {};
    return query->step() == SQLITE_ROW ? columnString(*query, 0) : std::string();
}
