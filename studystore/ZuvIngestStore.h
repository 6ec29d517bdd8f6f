#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

// The domain of the store's errors.
inline constexpr const char* kStoreErrorDomain = "ZuvIngestStore";

// What a sweep of the store did with the files it found without an index row.
struct StoreSweepResult {
    std::size_t indexed = 0;             // DICOM instances indexed where they lie
    std::size_t setAside = 0;            // other files, moved to incoming/failed
    std::size_t temporariesRemoved = 0;  // the store's own temporary files whose writer is gone
    std::size_t restored = 0;            // earlier copies put back over a re-upload that never finished
    std::size_t kept = 0;                // second files of an instance indexed elsewhere, left where they are
};

// One study of the study list. As JSON (studySummaryJSON) a StudySummary: the eight keys below, the
// counts as numbers.
struct StudySummary {
    std::string studyUID;
    std::string studyDate;          // the smallest of the study's instances
    std::string patientID;          // the smallest
    std::string patientName;        // the smallest
    std::string studyTag;           // the largest, "" when none
    std::string modalitiesInStudy;  // the distinct modalities joined by ", "
    std::int64_t seriesCount = 0;
    std::int64_t instanceCount = 0;
};

// One instance of the instance list. As JSON (instanceRecordJSON) an InstanceRecord: ten strings.
struct InstanceRecord {
    std::string sopUID;
    std::string studyUID;
    std::string seriesUID;
    std::string patientID;
    std::string patientName;
    std::string modality;
    std::string studyDate;
    std::string instanceNumber;
    std::string numberOfFrames;
    std::string filePath;
};

// The study store: DICOM Part 10 files kept in a directory tree under the data root
// ($HOME/ZuvData) and indexed, one row per SOP instance, in an SQLite database.
//
// One process-wide instance; it holds no state between calls, so every operation may be called
// from many threads at once. Operations that can fail fill the optional error (domain
// "ZuvIngestStore") and write their result only on success.
//
// Records are JSON objects with exactly the documented keys; values are strings except counts and
// "size", which are numbers.
class ZuvIngestStore {
public:
    // The single instance.
    static ZuvIngestStore& shared();

    ZuvIngestStore(const ZuvIngestStore&) = delete;
    ZuvIngestStore& operator=(const ZuvIngestStore&) = delete;

    // Parses the file at path, moves it into the store under its Study/Series/SOP Instance UIDs and
    // indexes it. originalName is reported in the result's "fileName". On failure the file is set aside
    // in incoming/failed. result: an IngestResult.
    bool ingestIncomingFileAtPath(const std::string& path, const std::string& originalName, nlohmann::json* result,
                                  Error* error);

    // The same for a file at path that is still open as descriptor (for reading and writing: an upload
    // written into incoming as it arrived): the file is checked, flushed to the disk and measured
    // through the descriptor, never opened again for that. The caller keeps the descriptor and closes
    // it afterwards; -1 makes this ingestIncomingFileAtPath.
    bool ingestIncomingFile(const std::string& path, int descriptor, const std::string& originalName,
                            nlohmann::json* result, Error* error);

    // Deals with every file under the store that no index row names (left by a crash between placing
    // a file and committing its row, by an index restored from a backup or lost, or put there by hand).
    // No stored file is removed for lacking a row: a DICOM instance is indexed where it lies (the row
    // ingest would write), a file already indexed at another path is left alone, anything else is moved
    // to incoming/failed, and only the store's own temporaries whose writer is gone are removed. Files
    // that ingests in flight have placed stay as they are. Folders left empty are pruned.
    StoreSweepResult sweepStore();

    // Runs sweepStore once on a thread of its own and logs "[Cleanup] store swept: ...". Called once
    // at start.
    void sweepStoreInBackground();

    // Waits until the sweeps started in the background have ended. A process that returns from main
    // does so at exit; tests do before they change the home folder a sweep reads.
    void waitForBackgroundSweeps();

    // Every study as a StudySummary, or nothing on failure.
    std::optional<nlohmann::json> fetchStudies(Error* error);

    // The studies of the study list, newest study date first, equal dates by Study UID: every study,
    // or with a non-empty studyUID only that study (none when the index does not hold it), read from
    // the summaries the index keeps, at a cost that grows with the studies, not the instances.
    // Nothing on failure (the codes of fetchStudies).
    std::optional<std::vector<StudySummary>> listStudies(const std::string& studyUID, Error* error);

    // Calls visit with each study of listStudies, in its order, for answers written record by record;
    // the record passed is only valid during the call. False on failure (the codes of fetchStudies),
    // possibly after some records were visited.
    bool forEachStudy(const std::string& studyUID, const std::function<void(const StudySummary&)>& visit, Error* error);

    // The series of one study as SeriesSummary records, or nothing on failure.
    std::optional<nlohmann::json> fetchSeriesForStudyUID(const std::string& studyUID, Error* error);

    // Every instance as an InstanceRecord, or nothing on failure.
    std::optional<nlohmann::json> fetchInstances(Error* error);

    // The instances of one study as InstanceRecord records, or nothing on failure (the codes of
    // fetchInstances): the records fetchInstances lists for that study, in its order, read through the
    // index of the study UID.
    std::optional<nlohmann::json> fetchInstancesForStudyUID(const std::string& studyUID, Error* error);

    // Calls visit with each instance in the order of fetchInstances: every instance, or with a
    // non-empty studyUID those of that study only. For answers written record by record; the record
    // passed is only valid during the call. False on failure (the codes of fetchInstances), possibly
    // after some records were visited.
    bool forEachInstance(const std::string& studyUID, const std::function<void(const InstanceRecord&)>& visit,
                         Error* error);

    // The stored file of one instance, or nothing on failure.
    std::optional<std::string> filePathForSOPUID(const std::string& sopUID, Error* error);

    // The attribute dump (AttributeRow records) of a study's first instance, or nothing on failure.
    std::optional<nlohmann::json> fetchTagsForStudyUID(const std::string& studyUID, Error* error);

    // Deletes a study's rows and files. result: a DeleteResult. Runs in the index writer's turn, after
    // the rows queued before it: never call it holding the store writer lock.
    bool deleteStudyWithUID(const std::string& studyUID, nlohmann::json* result, Error* error);

    // Rewrites Patient ID in every file of a study and in the index. result: an EditResult.
    bool updateStudyPatientIDWithUID(const std::string& studyUID, const std::string& patientID, nlohmann::json* result,
                                     Error* error);

    // Rewrites Patient Name in every file of a study and in the index. result: an EditResult.
    bool updateStudyPatientNameWithUID(const std::string& studyUID, const std::string& patientName,
                                       nlohmann::json* result, Error* error);

    // A JPEG thumbnail of a monochrome instance whose longer side is at most maxPixelSize, or nothing.
    std::optional<std::vector<std::uint8_t>> thumbnailJPEGDataForSOPUID(const std::string& sopUID, long maxPixelSize,
                                                                        Error* error);

    // Checks and repairs the store before the server serves; call once at start, before any other
    // operation runs. In order: everything under the data root is made private to the user (0700
    // folders, 0600 files); the index is checked (PRAGMA quick_check) and, when it is damaged or
    // rebuildIndex is set, moved aside and rebuilt from the stored files; otherwise patient edits a
    // stopped process left in its journal are finished; uploads left in incoming/ are ingested (or set
    // aside); temporary folders of stopped processes are removed; incoming/failed keeps the last 7
    // days and at most 1 GiB. Every repair writes a "[Startup] " log line.
    void recoverAtStart(bool rebuildIndex);

    // Writes the index's log back into the database file and empties the log (a TRUNCATE
    // checkpoint), so the database file alone holds every committed row. Call at a clean stop, once
    // the server has stopped. False, with a "[Shutdown] " log line, when it could not be done in full.
    bool checkpointIndex();

    // Moves the index aside ("zuvarin.db.<reason>-<time>", with its WAL) and builds a new one from
    // the stored files under store: the rows ingest writes, each dated by its file. indexedFiles: how
    // many files it indexed.
    bool rebuildIndexFromStoredFiles(const std::string& reason, std::size_t* indexedFiles, Error* error);

private:
    ZuvIngestStore() = default;
};

// The data root ($HOME/ZuvData, made canonical once), or "" when there is no home directory.
std::string storeDataRoot();

// Points DCMTK at the data dictionary among the application resources. Call once from main before
// any thread starts; later calls do nothing.
void loadDicomDictionary();

// A study or an instance as the JSON record the API answers (keys as documented above).
nlohmann::json studySummaryJSON(const StudySummary& study);
nlohmann::json instanceRecordJSON(const InstanceRecord& instance);

// The same records appended as compact JSON text, byte for byte as jsonString writes the objects
// above (keys in the same order): for answers written record by record.
void appendStudySummaryJSON(std::string& out, const StudySummary& study);
void appendInstanceRecordJSON(std::string& out, const InstanceRecord& instance);
