// Patient identity edits: a new Patient ID or Patient Name written into every file of a study,
// then into the index.
//
// An edit must never leave a study with two names, whatever stops it. So it runs in three steps:
// every file is rewritten into a copy beside it, and the copies are synced; one journal row per file
// (stored file, its copy, the new value) is committed to the index; then the copies are renamed over
// the stored files and the index rows are updated, together with the removal of the journal rows.
// A process killed after the journal commit leaves rows that the next start (or the next edit or
// deletion) finishes: a copy still there is renamed into place, a copy gone was renamed already.
// Killed before the commit, the study is unchanged and the copies are orphans. When the index cannot
// be written, the journal commit fails and no stored file is touched.

#include "studystore/ZuvIngestStore.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <sqlite3.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "platform/Utf8.h"
#include "studystore/DicomCharacterSet.h"
#include "studystore/IndexConnection.h"
#include "studystore/IndexReads.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/PatientEditJournal.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/StoreLock.h"
#include "studystore/StorePaths.h"
#include "studystore/StudySummaries.h"

namespace fs = std::filesystem;

namespace {

// What differs between the two edits. Failures are named by their Patient ID code; the Patient
// Name edit numbers the same failures from its own first code.
struct PatientEdit {
    DcmTagKey tag;
    const char* valueKey;  // result key of the new value
    const char* column;    // the index column
    const char* attributeName;
    bool personName;
    long firstCode;  // its "studyUID is required"

    long code(StoreErrorCode patientIDCode) const { return firstCode + (patientIDCode - kPatientIDStudyUIDRequired); }
};

const PatientEdit kPatientIDEdit{DCM_PatientID, "patientID", "patient_id",
                                 "PatientID",   false,       kPatientIDStudyUIDRequired};
const PatientEdit kPatientNameEdit{DCM_PatientName, "patientName", "patient_name",
                                   "PatientName",   true,          kPatientNameStudyUIDRequired};

// The longest value (LO), or component group of a name (PN), in characters.
constexpr size_t kMaxValueCharacters = 64;

// Environment variable naming the rename after which an edit kills its own process (1 = the first);
// lets a test stop an edit at an exact point without timing.
constexpr const char* kKillAtRenameVariable = "ZUV_EDIT_KILL_AT_RENAME";

bool isASCII(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Why value cannot become the attribute's value, or "" when it can. value is valid UTF-8.
std::string invalidValueReason(const PatientEdit& edit, const std::string& value) {
    const std::string name = edit.attributeName;
    if (value.find('\\') != std::string::npos) return name + " must not hold \"\\\" (it would start a second value)";
    for (size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        const bool c1 = c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return name + " must not hold control characters";
    }
    if (!edit.personName) {
        if (utf8CharacterCount(value) > kMaxValueCharacters) return name + " is longer than 64 characters";
        return {};
    }
    // A name has up to three component groups (alphabetic, ideographic, phonetic), each at most 64.
    size_t groups = 0;
    for (size_t start = 0;; ++groups) {
        const size_t end = value.find('=', start);
        const std::string_view group =
            std::string_view(value).substr(start, end == std::string::npos ? end : end - start);
        if (utf8CharacterCount(group) > kMaxValueCharacters) {
            return name + " has a component group longer than 64 characters";
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (groups + 1 > 3) return name + " has more than three component groups";
    return {};
}

// True when the dataset declares UTF-8 as its only character set.
bool declaresUTF8(DcmItem& dataset) {
    OFString charset;
    if (dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).bad()) return false;
    return trimWhitespaceAndNewlines(std::string(charset.c_str(), charset.length())) == "ISO_IR 192";
}

bool isCharacterSetText(DcmEVR vr) {
    return vr == EVR_PN || vr == EVR_SH || vr == EVR_LO || vr == EVR_ST || vr == EVR_LT || vr == EVR_UT || vr == EVR_UC;
}

// Rewrites every text value of item (and of the items of its sequences) from terms to UTF-8 with
// this store's own decoder; an item declaring its own set uses that. False on the first value that
// does not decode.
bool convertItemToUTF8(DcmItem& item, std::vector<std::string> terms) {
    OFString own;
    const bool declaresOwn = item.findAndGetOFStringArray(DCM_SpecificCharacterSet, own).good();
    if (declaresOwn) terms = characterSetTerms(std::string(own.c_str(), own.length()));
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        if (!element) continue;
        const DcmEVR vr = element->ident();
        if (vr == EVR_SQ) {
            auto* sequence = static_cast<DcmSequenceOfItems*>(element);
            for (unsigned long k = 0; k < sequence->card(); ++k) {
                if (!convertItemToUTF8(*sequence->getItem(k), terms)) return false;
            }
            continue;
        }
        if (!isCharacterSetText(vr) || element->getLength() == 0) continue;
        OFString raw;
        if (element->getOFStringArray(raw, OFFalse).bad()) continue;
        const std::string bytes(raw.c_str(), raw.length());
        if (isValidUTF8(bytes) && bytes.find('\x1B') == std::string::npos && isASCII(bytes)) continue;
        const std::optional<std::string> decoded = decodeDicomText(bytes, terms, vr == EVR_PN);
        if (!decoded || !isValidUTF8(*decoded)) return false;
        if (element->putString(decoded->c_str(), static_cast<Uint32>(decoded->size())).bad()) return false;
    }
    // The values are UTF-8 now; the caller declares that once for the whole dataset.
    if (declaresOwn) item.findAndDeleteElement(DCM_SpecificCharacterSet);
    return true;
}

// Moves the whole dataset to UTF-8 so a new non-ASCII value and the declared set agree: DCMTK's
// conversion first, this store's decoder for the ISO 2022 sets DCMTK refuses. Empty on success,
// else DCMTK's text.
std::string convertDatasetToUTF8(DcmDataset& dataset) {
    const OFCondition converted = dataset.convertToUTF8();
    if (converted.good()) return {};
    OFString declared;
    dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    const std::vector<std::string> terms = characterSetTerms(std::string(declared.c_str(), declared.length()));
    // A set this decoder does not know either is refused, even where every value is ASCII.
    if (!decodeDicomText("", terms, false) || !convertItemToUTF8(dataset, terms)) {
        return converted.text() ? converted.text() : "conversion failed";
    }
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192", OFTrue);
    return {};
}

void syncFolders(const std::set<std::string>& storedPaths) {
    std::set<std::string> folders;
    for (const std::string& path : storedPaths) folders.insert(fs::path(path).parent_path().string());
    for (const std::string& folder : folders) syncPath(folder, true);
}

std::function<void()>& copiesWrittenHook() {
    static std::function<void()> hook;
    return hook;
}

// Kills the process right after rename number `done` when the test variable names it.
void killHereIfAsked(long done) {
    static const long killAt = [] {
        const char* value = std::getenv(kKillAtRenameVariable);
        return value ? std::atol(value) : 0L;
    }();
    if (killAt > 0 && done == killAt) ::raise(SIGKILL);
}

// The rewritten copy of one stored file, waiting beside it to be renamed into place.
struct PreparedFile {
    std::string storedPath;
    std::string copyPath;
};

// Removes every prepared copy that was not renamed into place, unless the journal owns them.
class PreparedFiles {
public:
    ~PreparedFiles() {
        if (journaled_) return;
        for (const PreparedFile& file : files_) ::unlink(file.copyPath.c_str());
    }
    void add(PreparedFile file) { files_.push_back(std::move(file)); }
    std::vector<PreparedFile>& files() { return files_; }
    // From the journal commit on, the copies are the journal's to finish.
    void markJournaled() { journaled_ = true; }

private:
    std::vector<PreparedFile> files_;
    bool journaled_ = false;
};

class PatientEditRun {
public:
    PatientEditRun(const PatientEdit& edit, Error* error) : edit_(edit), error_(error) {}

    bool run(const std::string& studyUID, const std::string& newValue, nlohmann::json* result);

private:
    // Reports failure, named by its Patient ID code, with the edit's own code; detail as storeError takes it.
    bool fail(StoreErrorCode failure, std::string_view detail = {}) {
        setError(error_, storeError(edit_.code(failure), detail));
        return false;
    }
    bool readStudyPaths(IndexConnection& index, const std::string& uid, const std::string& storeDir,
                        std::set<std::string>& paths);
    bool prepareFile(const std::string& storedPath, const std::string& value, PreparedFiles& prepared);
    bool writeJournal(IndexConnection& index, const std::string& uid, const std::string& value,
                      const std::vector<PreparedFile>& files);
    // Sets the new value in the study's rows and empties the journal, in one transaction.
    bool writeNewValue(IndexConnection& index, const std::string& uid, const std::string& value,
                       std::int32_t& updatedInstances);

    const PatientEdit& edit_;
    Error* error_;
};

bool PatientEditRun::readStudyPaths(IndexConnection& index, const std::string& uid, const std::string& storeDir,
                                    std::set<std::string>& paths) {
    std::set<std::string> stored;
    const StudyPathsRead read = readStudyFilePaths(index, uid, stored);
    if (read == StudyPathsRead::PrepareFailed) return fail(kPatientIDPrepareFailed, index.connection().errorMessage());
    if (read == StudyPathsRead::StepFailed) return fail(kPatientIDStepFailed);
    if (stored.empty()) return fail(kPatientIDStudyNotFound);
    for (const std::string& storedPath : stored) {
        std::string path = standardizedPath(storedPath);
        // A row naming a file outside the store (an old or tampered index) never has it replaced.
        if (!pathIsInside(path, storeDir)) {
            systemLogf("[PatientEdit] skipped %s: not a file inside the store", path.c_str());
            continue;
        }
        paths.insert(std::move(path));
    }
    return true;
}

// Reads one stored file, sets the new value and writes the result to a synced copy beside it. The
// stored file itself is not touched.
bool PatientEditRun::prepareFile(const std::string& path, const std::string& value, PreparedFiles& prepared) {
    const OpenDicomFile source(path);
    DcmFileFormat file;
    const OFCondition loaded = source.load(file);
    if (loaded.bad()) return fail(kPatientIDLoadFailed, loaded.text());
    DcmDataset* dataset = file.getDataset();
    if (!dataset) return fail(kPatientIDDatasetUnavailable);

    // UTF-8 bytes must not land in a file that declares another character set: the whole dataset
    // moves to UTF-8 first, so every value and the declaration agree.
    if (!isASCII(value) && !declaresUTF8(*dataset)) {
        const std::string failure = convertDatasetToUTF8(*dataset);
        if (!failure.empty()) return fail(kPatientIDUpdateFailed, failure);
    }
    const OFCondition put = dataset->putAndInsertString(DcmTag(edit_.tag), value.c_str(), OFTrue);
    if (put.bad()) return fail(kPatientIDUpdateFailed, put.text());

    const E_TransferSyntax transferSyntax = dataset->getOriginalXfer();
    if (transferSyntax == EXS_Unknown) return fail(kPatientIDTransferSyntaxUnknown);
    file.validateMetaInfo(transferSyntax, EWM_createNewMeta);

    const std::string copyPath = path + ".tmp";
    ::unlink(copyPath.c_str());  // left behind by an edit stopped before its journal was written
    const OFCondition saved = file.saveFile(copyPath.c_str(), transferSyntax, EET_UndefinedLength, EGL_withGL,
                                            EPD_noChange, 0, 0, EWM_createNewMeta);
    if (saved.bad()) {
        ::unlink(copyPath.c_str());
        // DCMTK's text for a write that ran out of room says nothing about the disk.
        const std::string detail =
            errno == ENOSPC || errno == EDQUOT ? Error::posix(errno).message : std::string(saved.text());
        return fail(kPatientIDSaveFailed, detail);
    }
    prepared.add({path, copyPath});
    // DCMTK creates the copy with the umask's mode; stored files are the user's alone.
    ::chmod(copyPath.c_str(), kPrivateFileMode);
    syncPath(copyPath, false);
    return true;
}

bool PatientEditRun::writeJournal(IndexConnection& index, const std::string& uid, const std::string& value,
                                  const std::vector<PreparedFile>& files) {
    SqliteConnection& db = index.connection();
    SqliteTransaction transaction(db);
    int rc = transaction.begin();
    if (rc == SQLITE_OK) {
        // Its use ends (the statement reset) before the commit.
        SqliteStatementUse insert = index.statement(
            "INSERT OR REPLACE INTO patient_edit_journal (file_path, copy_path, study_uid, column_name, value) "
            "VALUES (?, ?, ?, ?, ?);",
            &rc);
        for (size_t i = 0; rc == SQLITE_OK && i < files.size(); ++i) {
            insert->reset();
            insert->bindText(1, files[i].storedPath);
            insert->bindText(2, files[i].copyPath);
            insert->bindText(3, uid);
            insert->bindText(4, edit_.column);
            insert->bindText(5, value);
            rc = insert->step();
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
    }
    if (rc == SQLITE_OK) rc = transaction.commit();
    if (rc != SQLITE_OK) return fail(kPatientIDUpdateStepFailed, sqliteWriteFailureText(db, rc));
    return true;
}

bool PatientEditRun::writeNewValue(IndexConnection& index, const std::string& uid, const std::string& value,
                                   std::int32_t& updatedInstances) {
    SqliteConnection& db = index.connection();
    SqliteTransaction transaction(db);
    int rc = transaction.begin();
    if (rc == SQLITE_OK) {
        SqliteStatementUse update =
            index.statement(std::string("UPDATE dicom_instances SET ") + edit_.column + " = ? WHERE study_uid = ?;");
        if (!update) return fail(kPatientIDUpdatePrepareFailed, db.errorMessage());
        update->bindText(1, value);
        update->bindText(2, uid);
        rc = update->step();
        if (rc == SQLITE_DONE) {
            updatedInstances = static_cast<std::int32_t>(db.changes());
            rc = db.exec("DELETE FROM patient_edit_journal;");
            if (rc == SQLITE_OK) refreshStaleStudySummaries(index);
        }
    }
    if (rc == SQLITE_OK) rc = transaction.commit();
    if (rc != SQLITE_OK) return fail(kPatientIDUpdateStepFailed, sqliteWriteFailureText(db, rc));
    return true;
}

bool PatientEditRun::run(const std::string& studyUID, const std::string& newValue, nlohmann::json* result) {
    loadDicomDictionary();
    const std::string uid = trimWhitespaceAndNewlines(studyUID);
    if (uid.empty()) return fail(kPatientIDStudyUIDRequired);
    const std::string value = trimWhitespaceAndNewlines(newValue);
    if (value.empty()) return fail(kPatientIDValueRequired);
    if (!isValidUTF8(value)) return fail(kPatientIDUpdateFailed, OFCondition(EC_InvalidCharacter).text());
    // Checked before anything is opened: a value DICOM cannot hold never reaches a file.
    if (const std::string reason = invalidValueReason(edit_, value); !reason.empty()) {
        return fail(kPatientIDValueRequired, reason);
    }

    // Edits, ingest and deletion change files and rows together; one at a time.
    std::lock_guard<std::mutex> writer(storeWriterMutex());
    const std::string storeDir = standardizedPath(storeFilesDirectory(storeDataRoot()));
    IndexConnection* index = IndexConnection::acquire(edit_.code(kPatientIDSchemaFailed), error_);
    if (!index) return false;
    if (!ensurePatientEditJournal(index->connection())) {
        return fail(kPatientIDSchemaFailed, index->connection().errorMessage());
    }
    // An edit a killed process left half done is finished before this one reads the study.
    finishInterruptedPatientEdits(index->connection());
    std::set<std::string> paths;
    if (!readStudyPaths(*index, uid, storeDir, paths)) return false;

    // Every file is rewritten beside itself before any is renamed into place, so a value DCMTK
    // refuses (or a file that cannot be read or written) leaves the whole study as it was.
    PreparedFiles prepared;
    for (const std::string& path : paths) {
        if (!prepareFile(path, value, prepared)) return false;
    }
    // The copies' names are on disk before the journal names them.
    syncFolders(paths);
    if (copiesWrittenHook()) copiesWrittenHook()();
    // Asked again: the index may have been replaced (or made read-only) while the copies were written.
    index = IndexConnection::acquire(edit_.code(kPatientIDSchemaFailed), error_);
    if (!index) return false;
    if (!writeJournal(*index, uid, value, prepared.files())) return false;
    prepared.markJournaled();

    std::uint64_t updatedFiles = 0;
    for (PreparedFile& file : prepared.files()) {
        if (::rename(file.copyPath.c_str(), file.storedPath.c_str()) != 0) {
            // The journal keeps the edit; it is finished at the next start, edit or deletion.
            setError(error_, Error::posix(errno));
            return false;
        }
        ++updatedFiles;
        killHereIfAsked(static_cast<long>(updatedFiles));
    }
    syncFolders(paths);

    std::int32_t updatedInstances = 0;
    if (!writeNewValue(*index, uid, value, updatedInstances)) return false;

    if (result) {
        *result = {{"studyUID", uid},
                   {edit_.valueKey, value},
                   {"updatedInstances", updatedInstances},
                   {"updatedFiles", updatedFiles}};
    }
    return true;
}

}  // namespace

void setPatientEditCopiesWrittenHookForTesting(std::function<void()> hook) { copiesWrittenHook() = std::move(hook); }

bool ZuvIngestStore::updateStudyPatientIDWithUID(const std::string& studyUID, const std::string& patientID,
                                                 nlohmann::json* result, Error* error) {
    return PatientEditRun(kPatientIDEdit, error).run(studyUID, patientID, result);
}

bool ZuvIngestStore::updateStudyPatientNameWithUID(const std::string& studyUID, const std::string& patientName,
                                                   nlohmann::json* result, Error* error) {
    return PatientEditRun(kPatientNameEdit, error).run(studyUID, patientName, result);
}
