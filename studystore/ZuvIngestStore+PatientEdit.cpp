// Patient identity edits: a new Patient ID or Patient Name written into every file of a study,
// then into the index.

#include "studystore/ZuvIngestStore.h"

#include <cerrno>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <sqlite3.h>

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreSupport.h"

namespace {

// What differs between the two edits. Failures are named by their Patient ID code; the Patient
// Name edit numbers the same failures from its own first code.
struct PatientEdit {
    DcmTagKey tag;
    const char* valueKey;         // result key of the new value
    const char* updateStatement;  // the index update
    long firstCode;               // its "studyUID is required"

    long code(StoreErrorCode patientIDCode) const { return firstCode + (patientIDCode - kPatientIDStudyUIDRequired); }
};

const PatientEdit kPatientIDEdit{DCM_PatientID, "patientID",
                                 "UPDATE dicom_instances SET patient_id = ? WHERE study_uid = ?;",
                                 kPatientIDStudyUIDRequired};
const PatientEdit kPatientNameEdit{DCM_PatientName, "patientName",
                                   "UPDATE dicom_instances SET patient_name = ? WHERE study_uid = ?;",
                                   kPatientNameStudyUIDRequired};

bool isASCII(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// True when the dataset declares UTF-8 as its only character set.
bool declaresUTF8(DcmDataset& dataset) {
    OFString charset;
    if (dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).bad()) return false;
    return trimWhitespaceAndNewlines(std::string(charset.c_str(), charset.length())) == "ISO_IR 192";
}

// Forces the written file's bytes to disk before it replaces the only copy of a stored file.
void syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The rewritten copy of one stored file, waiting beside it to be swapped in.
struct PreparedFile {
    std::string storedPath;
    std::string temporaryPath;
};

// Removes every prepared copy that was not swapped in (on any failure).
class PreparedFiles {
public:
    ~PreparedFiles() {
        for (const PreparedFile& file : files_) {
            if (!file.temporaryPath.empty()) ::unlink(file.temporaryPath.c_str());
        }
    }
    void add(PreparedFile file) { files_.push_back(std::move(file)); }
    std::vector<PreparedFile>& files() { return files_; }

private:
    std::vector<PreparedFile> files_;
};

class PatientEditRun {
public:
    PatientEditRun(const PatientEdit& edit, Error* error) : edit_(edit), error_(error) {}

    bool run(const std::string& studyUID, const std::string& newValue, nlohmann::json* result);

private:
    bool fail(StoreErrorCode failure) {
        setError(error_, storeError(edit_.code(failure)));
        return false;
    }
    bool failWithDetail(StoreErrorCode failure, const char* detail) {
        setError(error_, storeErrorWithDetail(edit_.code(failure), detail));
        return false;
    }
    bool failSqlite(const SqliteConnection& db, StoreErrorCode failure) {
        const long code = edit_.code(failure);
        setError(error_, sqliteStoreError(&db, code, storeErrorText(code)));
        return false;
    }
    bool readStudyPaths(SqliteConnection& db, const std::string& uid, std::set<std::string>& paths);
    bool prepareFile(const std::string& storedPath, const std::string& value, PreparedFiles& prepared);

    const PatientEdit& edit_;
    Error* error_;
};

bool PatientEditRun::readStudyPaths(SqliteConnection& db, const std::string& uid, std::set<std::string>& paths) {
    SqliteStatement query;
    if (query.prepare(db, "SELECT file_path FROM dicom_instances WHERE study_uid = ?;") != SQLITE_OK) {
        return failSqlite(db, kPatientIDPrepareFailed);
    }
    query.bindText(1, uid);
    int step = SQLITE_ROW;
    while ((step = query.step()) == SQLITE_ROW) {
        std::string path = query.columnText(0);
        if (!path.empty()) paths.insert(std::move(path));
    }
    query.finalize();
    if (step != SQLITE_DONE) return fail(kPatientIDStepFailed);
    if (paths.empty()) return fail(kPatientIDStudyNotFound);
    return true;
}

// Reads one stored file, sets the new value and writes the result to "<path>.tmp" beside it. The
// stored file itself is not touched.
bool PatientEditRun::prepareFile(const std::string& storedPath, const std::string& value, PreparedFiles& prepared) {
    const std::string path = standardizedPath(storedPath);
    DcmFileFormat file;
    const OFCondition loaded = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect);
    if (loaded.bad()) return failWithDetail(kPatientIDLoadFailed, loaded.text());
    DcmDataset* dataset = file.getDataset();
    if (!dataset) return fail(kPatientIDDatasetUnavailable);

    // UTF-8 bytes must not land in a file that declares another character set: the whole dataset
    // moves to UTF-8 first, so every value and the declaration agree.
    if (!isASCII(value) && !declaresUTF8(*dataset)) {
        const OFCondition converted = dataset->convertToUTF8();
        if (converted.bad()) return failWithDetail(kPatientIDUpdateFailed, converted.text());
    }
    const OFCondition put = dataset->putAndInsertString(DcmTag(edit_.tag), value.c_str(), OFTrue);
    if (put.bad()) return failWithDetail(kPatientIDUpdateFailed, put.text());

    const E_TransferSyntax transferSyntax = dataset->getOriginalXfer();
    if (transferSyntax == EXS_Unknown) return fail(kPatientIDTransferSyntaxUnknown);
    file.validateMetaInfo(transferSyntax, EWM_createNewMeta);

    const std::string temporaryPath = path + ".tmp";
    ::unlink(temporaryPath.c_str());  // left behind by an interrupted edit
    const OFCondition saved = file.saveFile(temporaryPath.c_str(), transferSyntax, EET_UndefinedLength, EGL_withGL,
                                            EPD_noChange, 0, 0, EWM_createNewMeta);
    if (saved.bad()) {
        ::unlink(temporaryPath.c_str());
        return failWithDetail(kPatientIDSaveFailed, saved.text());
    }
    prepared.add({path, temporaryPath});

    // The replacement keeps the stored file's permissions.
    struct stat original{};
    if (::stat(path.c_str(), &original) == 0) ::chmod(temporaryPath.c_str(), original.st_mode & 07777);
    syncFile(temporaryPath);
    return true;
}

bool PatientEditRun::run(const std::string& studyUID, const std::string& newValue, nlohmann::json* result) {
    loadDicomDictionary();
    const std::string uid = trimWhitespaceAndNewlines(studyUID);
    if (uid.empty()) return fail(kPatientIDStudyUIDRequired);
    const std::string value = trimWhitespaceAndNewlines(newValue);
    if (value.empty()) return fail(kPatientIDValueRequired);
    if (!isValidUTF8(value) || value.find('\0') != std::string::npos) {
        return failWithDetail(kPatientIDUpdateFailed, OFCondition(EC_InvalidCharacter).text());
    }

    // Edits, ingest and deletion change files and rows together; one at a time.
    std::lock_guard<std::mutex> writer(storeWriterMutex());

    SqliteConnection db;
    if (!openIndexDatabase(db, error_)) return false;
    if (!ensureIndexSchema(db)) return failSqlite(db, kPatientIDSchemaFailed);
    std::set<std::string> paths;
    if (!readStudyPaths(db, uid, paths)) return false;

    // Every file is rewritten beside itself before any is swapped in, so a value DCMTK refuses (or a
    // file that cannot be read or written) leaves the whole study as it was.
    PreparedFiles prepared;
    for (const std::string& path : paths) {
        if (!prepareFile(path, value, prepared)) return false;
    }
    std::uint64_t updatedFiles = 0;
    for (PreparedFile& file : prepared.files()) {
        if (::rename(file.temporaryPath.c_str(), file.storedPath.c_str()) != 0) {
            const int code = errno;
            setError(error_, Error::posix(code));
            return false;
        }
        file.temporaryPath.clear();
        ++updatedFiles;
    }

    SqliteStatement update;
    if (update.prepare(db, edit_.updateStatement) != SQLITE_OK) {
        return failSqlite(db, kPatientIDUpdatePrepareFailed);
    }
    update.bindText(1, value);
    update.bindText(2, uid);
    if (update.step() != SQLITE_DONE) return failSqlite(db, kPatientIDUpdateStepFailed);
    const auto updatedInstances = static_cast<std::int32_t>(db.changes());
    update.finalize();
    db.close();

    if (result) {
        *result = {{"studyUID", uid},
                   {edit_.valueKey, value},
                   {"updatedInstances", updatedInstances},
                   {"updatedFiles", updatedFiles}};
    }
    return true;
}

}  // namespace

bool ZuvIngestStore::updateStudyPatientIDWithUID(const std::string& studyUID, const std::string& patientID,
                                                 nlohmann::json* result, Error* error) {
    return PatientEditRun(kPatientIDEdit, error).run(studyUID, patientID, result);
}

bool ZuvIngestStore::updateStudyPatientNameWithUID(const std::string& studyUID, const std::string& patientName,
                                                   nlohmann::json* result, Error* error) {
    return PatientEditRun(kPatientNameEdit, error).run(studyUID, patientName, result);
}
