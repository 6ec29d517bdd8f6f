#include "studystore/StudyTagCache.h"

#include <sqlite3.h>

#include "studystore/IndexConnection.h"
#include "studystore/IndexReads.h"

void StudyTagCache::checkConnection(IndexConnection& index) {
    std::int64_t version = -1;
    if (SqliteStatementUse query = index.statement("PRAGMA data_version;"); query && query->step() == SQLITE_ROW) {
        version = query->columnInt64(0);
    }
    sqlite3* handle = index.connection().handle();
    // A failed data_version read leaves -1, which always clears.
    if (version < 0 || version != dataVersion_ || handle != handle_) forgetAll();
    dataVersion_ = version;
    handle_ = handle;
}

std::string StudyTagCache::lookUp(IndexConnection& index, const std::string& studyUID) {
    if (auto found = tags_.find(studyUID); found != tags_.end()) return found->second;
    std::string tag = existingStudyTag(index, studyUID);
    // Bounded: a long run over many studies starts over now and then.
    if (tags_.size() >= 100000) tags_.clear();
    // Empty tags are kept too, so untagged studies are not scanned again.
    tags_.emplace(studyUID, tag);
    return tag;
}
