// The attribute dump of a study: every top-level element of one stored file, pixel data aside.

#include "studystore/ZuvIngestStore.h"

#include <cstdio>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <sqlite3.h>

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/Utf8.h"
#include "studystore/DatasetText.h"
#include "studystore/IndexConnection.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"

namespace {

// One row per top-level element of the dataset, in its (ascending tag) order, Pixel Data skipped.
nlohmann::json datasetTagDump(DcmDataset& dataset) {
    nlohmann::json rows = nlohmann::json::array();
    // Elements are walked by index up to card(); a null element is skipped and the walk goes on.
    for (unsigned long i = 0; i < dataset.card(); ++i) {
        DcmElement* element = dataset.getElement(i);
        if (!element) continue;
        DcmTag tag = element->getTag();
        if (tag == DCM_PixelData) continue;

        char tagText[16];
        // Group and element are printed as four upper-case hex digits each, so group 0x0010,
        // element 0x0010 gives "(0010,0010)"; the 11 characters and terminator fit in 16 bytes.
        std::snprintf(tagText, sizeof tagText, "(%04X,%04X)", tag.getGTag(), tag.getETag());
        const char* tagName = tag.getTagName();
        std::string name = tagName ? tagName : "";
        // A dictionary name that is not valid UTF-8 is dropped to "", so the row can still go into
        // JSON.
        if (!isValidUTF8(name)) name.clear();

        const DcmEVR vr = element->ident();
        std::string value;
        if (vr == EVR_SQ) {
            // A sequence shows only its item count, never its items: 1 item gives "Sequence (1
            // item)", 3 give "Sequence (3 items)".
            const unsigned long items = static_cast<DcmSequenceOfItems*>(element)->card();
            value = "Sequence (" + std::to_string(items) + " item" + (items == 1 ? "" : "s") + ")";
        } else {
            OFString text;
            // Values readable as text go through datasetValueAsUTF8, with the PN check passed so
            // person names are converted as such; anything else shows only its length.
            if (element->getOFStringArray(text, OFTrue).good()) {
                value = datasetValueAsUTF8(dataset, std::string(text.c_str(), text.length()), vr == EVR_PN);
            } else {
                // For example, a 512-byte value that has no text form reads "<512 bytes>".
                value = "<" + std::to_string(static_cast<unsigned long>(element->getLength())) + " bytes>";
            }
        }
        const char* vrName = DcmVR(vr).getVRName();
        rows.push_back({{"tag", tagText}, {"name", name}, {"vr", vrName ? vrName : ""}, {"value", value}});
    }
    return rows;
}

}  // namespace

std::optional<nlohmann::json> ZuvIngestStore::fetchTagsForStudyUID(const std::string& studyUID, Error* error) {
    // A UID padded with spaces or newlines finds the same rows; a blank one is refused before the
    // index is touched.
    const std::string uid = trimWhitespaceAndNewlines(studyUID);
    if (uid.empty()) {
        setError(error, storeError(kTagsStudyUIDRequired));
        return std::nullopt;
    }

    std::string path;
    {
        IndexConnection* index = IndexConnection::acquire(kTagsSchemaFailed, error);
        if (!index) return std::nullopt;
        // The study's first instance by series UID, then SOP UID, is dumped, so repeated calls
        // read the same file.
        SqliteStatementUse query = index->statement(
            "SELECT file_path FROM dicom_instances WHERE study_uid = ? ORDER BY series_uid ASC, sop_uid ASC LIMIT 1;");
        if (!query) {
            setError(error, sqliteStoreError(&index->connection(), kTagsPrepareFailed));
            return std::nullopt;
        }
        query->bindText(1, uid);
        const int step = query->step();
        // SQLITE_DONE leaves path empty, which is reported below as study not found rather than as
        // a failure.
        if (step == SQLITE_ROW) path = query->columnText(0);
        // The statement is reset (no read left open on the index) before the file is read.
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            setError(error, storeError(kTagsStepFailed));
            return std::nullopt;
        }
    }
    if (path.empty()) {
        setError(error, storeError(kTagsStudyNotFound));
        return std::nullopt;
    }

    // The dictionary is loaded before parsing so that getTagName can resolve names.
    loadDicomDictionary();
    // Large values are read on first use, through the same open file as the rest.
    const OpenDicomFile source(path);
    DcmFileFormat file;
    const OFCondition loaded = source.load(file);
    if (loaded.bad()) {
        setError(error, storeError(kTagsLoadFailed, loaded.text()));
        return std::nullopt;
    }
    DcmDataset* dataset = file.getDataset();
    if (!dataset) {
        setError(error, storeError(kTagsDatasetUnavailable));
        return std::nullopt;
    }
    return datasetTagDump(*dataset);
}
