#pragma once

#include <set>
#include <string>

class IndexConnection;

// Reads of index rows that several store operations share. Internal to studystore/.

// How reading a study's stored paths ended.
enum class StudyPathsRead { Done, PrepareFailed, StepFailed };

// Adds to paths the stored path of every index row of the study (empty ones left out), read with
// index's kept statement. On PrepareFailed SQLite's text is on index.connection(); on StepFailed
// paths holds the rows read before the failure.
StudyPathsRead readStudyFilePaths(IndexConnection& index, const std::string& studyUID, std::set<std::string>& paths);

// The first non-empty study tag of any row of the study (what a new row of the study inherits), or ""
// when there is none or SQLite fails.
std::string existingStudyTag(IndexConnection& index, const std::string& studyUID);
