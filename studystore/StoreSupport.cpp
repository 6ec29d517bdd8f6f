#include "studystore/StoreSupport.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/Utf8.h"
#include "studystore/DicomCharacterSet.h"
#include "studystore/IndexConnection.h"
#include "studystore/StudySummaries.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDataRootName = "ZuvData";
constexpr const char* kIndexTable = "dicom_instances";

// The data root of the last home directory seen, made canonical once for that home so every stored
// path is built from the same spelling.
struct DataRootCache {
    std::mutex mutex;
    std::string home;
    std::string root;
};

// Makes the data root's folders, once for each root: an upload asks for the root several times, and
// each operation that writes into a folder makes it again when it went missing meanwhile.
// Never destroyed, as the data root cache below: a background sweep may still ask for the root while the
// process ends.
void makeDataRootFoldersOnce(const std::string& root) {
    static auto* mutex = new std::mutex();
    static auto* made = new std::set<std::string>();
    std::lock_guard lock(*mutex);
    if (made->count(root)) return;
    bool allMade = true;
    // Everything under the root is the user's alone, whatever the umask.
    for (const char* folder : {kStoreIncomingFolder, kStoreFailedFolder, kStoreFilesFolder, kStoreDatabaseFolder}) {
        allMade = createPrivateDirectories(root + "/" + folder) && allMade;
    }
    // A root whose folders could not all be made is tried again on the next call.
    if (allMade) made->insert(root);
}

DataRootCache& dataRootCache() {
    static auto* cache = new DataRootCache();
    return *cache;
}

std::string canonicalDataRoot(const std::string& home) {
    DataRootCache& cache = dataRootCache();
    std::lock_guard lock(cache.mutex);
    if (cache.home == home && !cache.root.empty()) return cache.root;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::path(home) / kDataRootName, ec);
    if (ec) root = (fs::path(home) / kDataRootName).lexically_normal();
    cache.home = home;
    cache.root = standardizedPath(root.string());
    return cache.root;
}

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

bool containsEscape(const std::string& bytes) { return bytes.find('\x1b') != std::string::npos; }

}  // namespace

std::string storeDataRoot() {
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    const std::string root = canonicalDataRoot(home);
    if (root.empty()) return {};
    makeDataRootFoldersOnce(root);
    return root;
}

std::string storeFilesDirectory(const std::string& dataRoot) {
    return dataRoot.empty() ? std::string() : dataRoot + "/" + kStoreFilesFolder;
}

std::string storeDatabasePath(const std::string& dataRoot) {
    return dataRoot.empty() ? std::string() : dataRoot + "/" + kStoreDatabaseFolder + "/" + kStoreDatabaseFile;
}

void loadDicomDictionary() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = resourcePath("dicom.dic");
        if (!path.empty()) {
            ::setenv("DCMDICTPATH", path.c_str(), 1);
        } else {
            const char* existing = std::getenv("DCMDICTPATH");
            systemLogf("[DCMTK] dicom.dic not found in bundle; using existing DCMDICTPATH=%s",
                       existing ? existing : "<unset>");
        }
        // The first question loads the dictionary from DCMDICTPATH.
        if (!dcmDataDict.isDictionaryLoaded()) systemLog("[DCMTK] data dictionary is NOT loaded");
    });
}

std::string datasetValueAsUTF8(DcmItem& dataset, const std::string& bytes, bool personName) {
    if (isValidUTF8(bytes) && !containsEscape(bytes)) return bytes;
    DcmSpecificCharacterSet converter;
    if (converter.selectCharacterSet(dataset).good()) {
        OFString converted;
        if (converter.convertString(OFString(bytes.data(), bytes.size()), converted, personName ? "\\^=" : "\\")
                .good()) {
            std::string result(converted.c_str(), converted.length());
            // An unchanged copy (the declared set was ASCII or UTF-8 already) is still not text.
            if (isValidUTF8(result) && !containsEscape(result)) return result;
        }
    }
    // DCMTK refuses the ISO 2022 code extensions when it converts through the C library's iconv.
    OFString declared;
    dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    const std::optional<std::string> decoded =
        decodeDicomText(bytes, characterSetTerms(std::string(declared.c_str(), declared.length())), personName);
    if (!decoded || !isValidUTF8(*decoded) || containsEscape(*decoded)) return {};
    return *decoded;
}

std::string datasetTagString(DcmItem& dataset, const DcmTagKey& key) {
    OFString value;
    if (dataset.findAndGetOFString(key, value, 0, OFFalse).bad()) return {};
    const bool personName = DcmTag(key).getEVR() == EVR_PN;
    return datasetValueAsUTF8(dataset, std::string(value.c_str(), value.length()), personName);
}

InstanceAttributes readInstanceAttributes(DcmItem& dataset) {
    InstanceAttributes values;
    values.studyUID = datasetTagString(dataset, DCM_StudyInstanceUID);
    values.seriesUID = datasetTagString(dataset, DCM_SeriesInstanceUID);
    values.sopUID = datasetTagString(dataset, DCM_SOPInstanceUID);
    values.patientID = datasetTagString(dataset, DCM_PatientID);
    values.patientName = datasetTagString(dataset, DCM_PatientName);
    values.modality = datasetTagString(dataset, DCM_Modality);
    values.studyDate = datasetTagString(dataset, DCM_StudyDate);
    values.instanceNumber = datasetTagString(dataset, DCM_InstanceNumber);
    values.numberOfFrames = datasetTagString(dataset, DCM_NumberOfFrames);
    if (values.studyUID.empty()) values.studyUID = "UNKNOWN_STUDY";
    if (values.seriesUID.empty()) values.seriesUID = "UNKNOWN_SERIES";
    if (values.numberOfFrames.empty()) values.numberOfFrames = "1";
    return values;
}

bool openIndexDatabase(SqliteConnection& connection, Error* error) {
    const std::string path = storeDatabasePath(storeDataRoot());
    if (path.empty()) {
        setError(error, storeError(kDatabasePathUnavailable));
        return false;
    }
    if (connection.open(path) != SQLITE_OK) {
        setError(error, sqliteStoreError(&connection, kDatabaseOpenFailed));
        return false;
    }
    return true;
}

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

std::string sqliteFailureCause(const SqliteConnection& connection, int rc) {
    const int extended = connection.handle() ? sqlite3_extended_errcode(connection.handle()) : rc;
    const int systemError = connection.handle() ? sqlite3_system_errno(connection.handle()) : 0;
    if ((rc & 0xFF) == SQLITE_FULL || (extended & 0xFF) == SQLITE_FULL || systemError == ENOSPC ||
        systemError == EDQUOT) {
        return "disk full";
    }
    if ((rc & 0xFF) == SQLITE_READONLY || (extended & 0xFF) == SQLITE_READONLY || systemError == EROFS) {
        return "index is read-only";
    }
    return {};
}

std::string sqliteWriteFailureText(const SqliteConnection& connection, int rc) {
    const std::string cause = sqliteFailureCause(connection, rc);
    return cause.empty() ? connection.errorMessage() : cause;
}

StudyPathsRead readStudyFilePaths(IndexConnection& index, const std::string& studyUID, std::set<std::string>& paths) {
    SqliteStatementUse query = index.statement("SELECT file_path FROM dicom_instances WHERE study_uid = ?;");
    if (!query) return StudyPathsRead::PrepareFailed;
    query->bindText(1, studyUID);
    int step;
    while ((step = query->step()) == SQLITE_ROW) {
        std::string path = query->columnText(0);
        if (!path.empty()) paths.insert(std::move(path));
    }
    return step == SQLITE_DONE ? StudyPathsRead::Done : StudyPathsRead::StepFailed;
}

std::string existingStudyTag(IndexConnection& index, const std::string& studyUID) {
    if (studyUID.empty()) return {};
    SqliteStatementUse query = index.statement(
        "SELECT study_tag FROM dicom_instances WHERE study_uid = ? AND study_tag IS NOT NULL AND study_tag <> '' "
        "LIMIT 1;");
    if (!query || query->bindText(1, studyUID) != SQLITE_OK) return {};
    return query->step() == SQLITE_ROW ? columnString(*query, 0) : std::string();
}

std::string standardizedPath(const std::string& path) {
    if (path.empty()) return {};
    // Most paths (every one the store builds) are already normal; skip the costly rebuild for them.
    const bool plain = path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
                       path.find("/../") == std::string::npos && path.back() != '/' && !path.ends_with("/.") &&
                       !path.ends_with("/..") && !path.starts_with("./") && !path.starts_with("../") && path != "." &&
                       path != "..";
    if (plain) return path;
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

bool existsNoFollow(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool isDirectoryNoFollow(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

void pruneEmptyDirectories(const std::string& directory, const std::string& root) {
    if (directory.empty() || root.empty()) return;
    const std::string standardRoot = standardizedPath(root);
    std::string current = standardizedPath(directory);
    while (!current.empty() && current != standardRoot && pathIsInside(current, standardRoot)) {
        // rmdir removes only an empty directory (never a file, nor a link to a folder): it is the test
        // and the removal in one step, and refuses a folder that gained an entry meanwhile.
        if (::rmdir(current.c_str()) != 0) return;
        current = fs::path(current).parent_path().string();
    }
}

std::mutex& storeWriterMutex() {
    static std::mutex mutex;
    return mutex;
}
