#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class IndexConnection;
struct sqlite3;

// The study tag each study's new rows inherit, remembered by the writer: looking it up scans every row
// of the study that has no tag (all of them, usually), which costs as much as the study is large. The
// writer's own rows never change a study's tag (they copy it), so what it remembers holds until another
// connection commits (PRAGMA data_version tells) or a row moves between studies. Internal to studystore/.
class StudyTagCache {
public:
    // Forgets everything when another connection has committed since the last call, or when the
    // connection is another one.
    void checkConnection(IndexConnection& index);

    // The study tag the study's new rows inherit (existingStudyTag), looked up once.
    std::string lookUp(IndexConnection& index, const std::string& studyUID);

    void forgetAll() { tags_.clear(); }

private:
    std::unordered_map<std::string, std::string> tags_;
    std::int64_t dataVersion_ = -1;
    sqlite3* handle_ = nullptr;
};
