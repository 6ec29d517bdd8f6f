/*
 * Tests the two study-wide patient edits of ZuvIngestStore, Patient ID and Patient Name, with one
 * set of expectations. Each EditKind row bundles an edit's member-function pointer with its DICOM
 * tag, index column, result key and first error code. The fixture ingests fixture files into a
 * temporary home, calls the edit through the pointer, then checks the rewritten files (tag value,
 * transfer syntax, pixel bytes, no leftover .tmp copy), the dicom_instances rows and the result
 * JSON. Error codes are checked as offsets from firstCode, so both edits share one table of cases.
 * testing::Combine crosses every EditKind with the argument and invalid-value tables.
 */
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/Utf8.h"
#include "studystore/StoreTestSupport.h"
#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// RewritesEveryFileKeepingSyntaxAndPixels expects exactly three rows and three files under this
// UID, so all three fixtures must carry it.
const char* kThreeFileStudy = "1.2.826.0.1.3680043.10.1137.1.1";  // mono16, rle and jpegll

// The two edits side by side: same algorithm, own codes, tag, column and result key.
struct EditKind {
    const char* name;
    const char* tag;
    const char* column;
    const char* valueKey;
    // Error codes are this base plus an offset: +0 missing study, +1 missing or refused value, +5
    // unknown study, +6 load failure, +8 conversion refused. For example, PatientName with a
    // missing file gives 1144 + 6 = 1150.
    long firstCode;
    // Takes study UID, new value, optional result JSON and error out-parameter, and returns
    // whether the edit succeeded.
    bool (ZuvIngestStore::*edit)(const std::string&, const std::string&, nlohmann::json*, Error*);
};

// The code ranges 1130–1138 and 1144–1152 do not overlap, so an error code alone tells the two
// edits apart.
const EditKind kEditKinds[] = {
    {"PatientID", "0010,0020", "patient_id", "patientID", 1130, &ZuvIngestStore::updateStudyPatientIDWithUID},
    {"PatientName", "0010,0010", "patient_name", "patientName", 1144, &ZuvIngestStore::updateStudyPatientNameWithUID},
};

class PatientEditTest : public testing::TestWithParam<EditKind> {
protected:
    bool edit(const std::string& study, const std::string& value, nlohmann::json* result, Error* error) {
        // The parentheses are required because .* binds more loosely than the call. This calls the
        // current parameter's edit on the shared store.
        return (ZuvIngestStore::shared().*GetParam().edit)(study, value, result, error);
    }

    // The three files of the mixed-syntax study (native, RLE, JPEG lossless), ingested.
    std::vector<std::string> ingestThreeFileStudy() {
        std::vector<std::string> stored;
        for (const char* name : {"mono16.dcm", "rle.dcm", "jpegll.dcm"}) {
            // value() with a default yields an empty path if the ingest result has no storedPath.
            // A failed ingest then shows up in later assertions instead of throwing here.
            stored.push_back(ingestCopy(fixturePath(name)).value("storedPath", ""));
        }
        return stored;
    }

    // Reads the parameter's own column for every row of the study. Ordering by sop_uid makes the
    // result comparable with a fixed vector.
    std::vector<std::string> indexedValues(const std::string& study) {
        std::vector<std::string> values;
        for (const auto& row :
             queryIndex(std::string("SELECT ") + GetParam().column + " FROM dicom_instances WHERE study_uid = '" +
                        study + "' ORDER BY sop_uid;")) {
            values.push_back(row.at(0));
        }
        return values;
    }

    // Maps each path to its full contents, so equal snapshots prove that no byte of any listed
    // file changed.
    std::map<std::string, std::string> snapshot(const std::vector<std::string>& paths) {
        std::map<std::string, std::string> bytes;
        for (const auto& path : paths) bytes[path] = readFile(path);
        return bytes;
    }

    // Tests count rows and updated files in absolute numbers, so each one relies on its own
    // temporary home giving the shared store a fresh start.
    ScopedTemporaryHome home_;
    ScopedTemporaryFolder folder_;
};

TEST_P(PatientEditTest, RewritesEveryFileKeepingSyntaxAndPixels) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    std::map<std::string, std::string> syntaxes, pixels;
    for (const auto& path : stored) {
        syntaxes[path] = transferSyntaxOf(path);
        pixels[path] = storedPixelBytes(path);
        // Guards the later pixel comparison against trivially comparing two empty strings.
        ASSERT_GT(pixels[path].size(), 1000u);
    }
    // Three distinct keys prove that the three ingests stored three separate files.
    ASSERT_EQ(syntaxes.size(), 3u);

    nlohmann::json result;
    Error error;
    // Both arguments are padded with whitespace. The result and files hold the trimmed forms, e.g.
    // "  Doe^Jane \n" becomes "Doe^Jane".
    ASSERT_TRUE(edit(std::string(" ") + kThreeFileStudy + "\n", "  Doe^Jane \n", &result, &error))
        << error.code << " " << error.message;

    // updatedInstances counts index rows and updatedFiles counts distinct files rewritten. They
    // are equal here and differ in RowsSharingOneFileRewriteItOnce.
    EXPECT_EQ(result, (nlohmann::json{{"studyUID", kThreeFileStudy},
                                      {GetParam().valueKey, "Doe^Jane"},
                                      {"updatedInstances", 3},
                                      {"updatedFiles", 3}}));
    for (const auto& path : stored) {
        SCOPED_TRACE(path);
        EXPECT_EQ(dumpedValue(path, GetParam().tag), "Doe^Jane");
        EXPECT_EQ(transferSyntaxOf(path), syntaxes[path]);
        EXPECT_TRUE(storedPixelBytes(path) == pixels[path]) << "pixel data changed";
        // A leftover .tmp would mean the rewritten copy was not moved over the stored file.
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
    EXPECT_EQ(indexedValues(kThreeFileStudy), (std::vector<std::string>{"Doe^Jane", "Doe^Jane", "Doe^Jane"}));
    // Rendering still works on the rewritten compressed files.
    for (const auto& row : queryIndex("SELECT sop_uid FROM dicom_instances;")) {
        // Renders a 64-pixel thumbnail for every row, proving the rewritten RLE and JPEG lossless
        // files still decode.
        EXPECT_TRUE(ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(row.at(0), 64, nullptr).has_value());
    }
}

TEST_P(PatientEditTest, SameValueTwiceSucceedsBothTimes) {
    ingestCopy(fixturePath("mono8.dcm"));
    const std::string study = "1.2.826.0.1.3680043.10.1137.1.2";
    // The second round writes the value already present and must still report one instance and one
    // file. Unchanged values are therefore counted, not skipped.
    for (int round = 0; round < 2; ++round) {
        nlohmann::json result;
        Error error;
        ASSERT_TRUE(edit(study, "SAME", &result, &error)) << error.message;
        EXPECT_EQ(result["updatedInstances"], 1);
        EXPECT_EQ(result["updatedFiles"], 1);
    }
}

TEST_P(PatientEditTest, NonASCIIValueMovesALatin1FileToUTF8) {
    const std::string stored = ingestCopy(fixturePath("latin1.dcm")).value("storedPath", "");
    const std::string study = "1.2.826.0.1.3680043.10.1137.1.6";
    const std::string value = "Ström^Zoë";
    Error error;
    // A null result pointer is accepted; only the error is needed here.
    ASSERT_TRUE(edit(study, value, nullptr, &error)) << error.message;

    // Writing a non-ASCII value switches Specific Character Set to ISO_IR 192, the DICOM term for
    // UTF-8.
    EXPECT_EQ(dumpedValue(stored, "0008,0005"), "ISO_IR 192");
    EXPECT_EQ(dumpedValue(stored, GetParam().tag), value);
    // The name that was already there in Latin-1 is UTF-8 now as well.
    const std::string name = dumpedValue(stored, "0010,0010");
    // Whichever attribute was edited, the whole file is re-encoded, so the untouched name is
    // converted too.
    EXPECT_TRUE(isValidUTF8(name)) << name;
    // The exact original name can only be checked for the Patient ID edit, since the Patient Name
    // edit overwrites it with value.
    if (std::string(GetParam().valueKey) == "patientID") {
        EXPECT_EQ(name, "Müller^Jörg");
    }
    EXPECT_EQ(indexedValues(study), std::vector<std::string>{value});
}

TEST_P(PatientEditTest, RefusedValueLeavesTheStudyAsItWas) {
    // Two files of one study; the second declares a character set DCMTK cannot convert, so a
    // non-ASCII value is refused there: the first file must not have been changed either.
    const std::string study = "1.2.826.0.1.3680043.10.1137.1.2";
    // The variant gets its own SOP Instance UID so it is indexed as a second instance of the same
    // study, plus a character set term the conversion rejects.
    const std::string odd =
        fixtureVariant("mono8.dcm", folder_.path(), "odd.dcm",
                       {{"(0008,0018)", "1.2.826.0.1.3680043.10.1137.2.1.9"}, {"(0008,0005)", "ISO_IR 999"}});
    std::vector<std::string> stored{ingestCopy(fixturePath("mono8.dcm")).value("storedPath", ""),
                                    ingestCopy(odd).value("storedPath", "")};
    // Both files and rows are captured before the edit so that an all-or-nothing failure can be
    // proven afterwards.
    const auto before = snapshot(stored);
    const auto valuesBefore = indexedValues(study);

    Error error;
    EXPECT_FALSE(edit(study, "Zoë", nullptr, &error));
    // +8 is the code for a value refused during conversion.
    EXPECT_EQ(error.code, GetParam().firstCode + 8);
    // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with the attribute name
    // and "update failed: ".
    EXPECT_EQ(error.message.rfind(std::string(GetParam().name) + " update failed: ", 0), 0u) << error.message;

    EXPECT_EQ(snapshot(stored), before);
    EXPECT_EQ(indexedValues(study), valuesBefore);
    for (const auto& path : stored) EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_P(PatientEditTest, MissingFileFailsWithoutChangingAnything) {
    std::vector<std::string> stored = ingestThreeFileStudy();
    // The row still names the removed file. The list drops it so that snapshot reads only the two
    // files that remain.
    fs::remove(stored[1]);
    stored.erase(stored.begin() + 1);
    const auto before = snapshot(stored);
    const auto valuesBefore = indexedValues(kThreeFileStudy);

    Error error;
    EXPECT_FALSE(edit(kThreeFileStudy, "Nobody", nullptr, &error));
    // +6 is the load failure code. The whole edit fails, so the two readable files must keep their
    // bytes.
    EXPECT_EQ(error.code, GetParam().firstCode + 6);
    EXPECT_EQ(error.message.rfind("DICOM load failed: ", 0), 0u) << error.message;
    // The message must carry a cause after the prefix, not the prefix alone.
    EXPECT_GT(error.message.size(), std::string("DICOM load failed: ").size());
    EXPECT_EQ(snapshot(stored), before);
    EXPECT_EQ(indexedValues(kThreeFileStudy), valuesBefore);
    for (const auto& path : stored) EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_P(PatientEditTest, StaleTemporaryFileIsReplaced) {
    const std::string stored = ingestCopy(fixturePath("mono8.dcm")).value("storedPath", "");
    // A stale copy sits at the path the edit writes to. The edit must overwrite it, succeed and
    // leave no .tmp behind.
    writeFile(stored + ".tmp", "left over by an interrupted edit");
    Error error;
    ASSERT_TRUE(edit("1.2.826.0.1.3680043.10.1137.1.2", "Fresh", nullptr, &error)) << error.message;
    EXPECT_EQ(dumpedValue(stored, GetParam().tag), "Fresh");
    EXPECT_FALSE(fs::exists(stored + ".tmp"));
}

TEST_P(PatientEditTest, RowNamingAFileOutsideTheStoreNeverReplacesIt) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    const std::string outside = folder_.path() + "/outside.dcm";
    fs::copy_file(stored[1], outside);
    const std::string outsideBytes = readFile(outside);
    // Repoints one row to a copy outside the store. The edit must skip that file, still succeed,
    // rewrite the other two and log the skip.
    execOnIndex("UPDATE dicom_instances SET file_path = '" + outside + "' WHERE file_path = '" + stored[1] + "';");
    ScopedLogCapture log;
    nlohmann::json result;
    Error error;
    ASSERT_TRUE(edit(kThreeFileStudy, "Inside^Only", &result, &error)) << error.message;
    // Only the two files inside the store count, out of three rows.
    EXPECT_EQ(result["updatedFiles"], 2);
    EXPECT_EQ(readFile(outside), outsideBytes);
    EXPECT_FALSE(fs::exists(outside + ".tmp"));
    EXPECT_TRUE(log.contains("[PatientEdit] skipped " + outside + ": not a file inside the store"));
}

TEST_P(PatientEditTest, MissingAttributeIsInserted) {
    // The "-(" prefixed key produces a copy without the attribute, as the next assertion confirms
    // through "<absent>".
    const std::string variant =
        fixtureVariant("mono8.dcm", folder_.path(), "bare.dcm", {{std::string("-(") + GetParam().tag + ")", ""}});
    ASSERT_EQ(dumpedValue(variant, GetParam().tag), "<absent>");
    const std::string stored = ingestCopy(variant).value("storedPath", "");
    Error error;
    ASSERT_TRUE(edit("1.2.826.0.1.3680043.10.1137.1.2", "Inserted", nullptr, &error)) << error.message;
    EXPECT_EQ(dumpedValue(stored, GetParam().tag), "Inserted");
}

TEST_P(PatientEditTest, RowsSharingOneFileRewriteItOnce) {
    ingestThreeFileStudy();
    // Pointing all three rows at one file shows the edit rewrites each distinct path once. It
    // still counts every row as an updated instance.
    const auto first = queryIndex("SELECT file_path FROM dicom_instances ORDER BY sop_uid LIMIT 1;").at(0).at(0);
    execOnIndex("UPDATE dicom_instances SET file_path = '" + first + "';");
    nlohmann::json result;
    Error error;
    ASSERT_TRUE(edit(kThreeFileStudy, "Shared", &result, &error)) << error.message;
    EXPECT_EQ(result["updatedInstances"], 3);
    EXPECT_EQ(result["updatedFiles"], 1);
}

// Ingests into a study race edits of that study. An ingest may land before an edit (its file is
// rewritten too) or after it (file and row keep the file's own value), never in between: every row
// must name the value its file holds, and no rewritten copy may be left beside a stored file.
TEST_P(PatientEditTest, EditsRacingIngestKeepRowsAndFilesAgreeing) {
    // 24 variants plus the base mono8 file make the kInstances + 1 rows counted below.
    constexpr int kInstances = 24;
    const std::string study = "1.2.826.0.1.3680043.10.1137.1.2";
    ingestCopy(fixturePath("mono8.dcm"));
    std::vector<std::string> sources;
    for (int i = 0; i < kInstances; ++i) {
        sources.push_back(
            fixtureVariant("mono8.dcm", folder_.path(), "race" + std::to_string(i) + ".dcm",
                           {{"(0008,0018)", "1.2.826.0.1.3680043.10.1137.2.1.200." + std::to_string(i)}}));
    }
    // The do-while makes at least one edit even if the ingester finishes first. Edits then
    // continue until every ingest is done.
    std::atomic<bool> ingesting{true};
    int edits = 0;
    std::thread ingester([&] {
        for (const auto& source : sources) ingestCopy(source);
        ingesting = false;
    });
    do {
        Error error;
        // Each round writes a new value, so a row left with an older value than its file would
        // show as a mismatch below.
        EXPECT_TRUE(edit(study, "Race^" + std::to_string(++edits), nullptr, &error))
            << error.code << " " << error.message;
    } while (ingesting);
    ingester.join();

    const auto rows = queryIndex(std::string("SELECT file_path, ") + GetParam().column +
                                 " FROM dicom_instances WHERE study_uid = '" + study + "';");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kInstances + 1));
    for (const auto& row : rows) {
        // For each row, the value read from its file must equal the value in its index column.
        EXPECT_EQ(dumpedValue(row.at(0), GetParam().tag), row.at(1)) << row.at(0);
    }
    // Only .dcm files may remain in the store folder; a .tmp or other copy would break this.
    for (const auto& file : filesUnder(storeFolder())) {
        EXPECT_EQ(fs::path(file).extension(), ".dcm") << file;
    }
}

// One invalid-argument case. The code is firstCode + codeOffset, so one table serves both edits.
struct ArgumentCase {
    const char* name;
    const char* study;
    const char* value;
    long codeOffset;      // from the edit's first code
    const char* message;  // "" = the edit's "<key> is required"
};

// Blank strings count as empty after trimming. StudyCheckedFirst shows that an empty study wins
// over an empty value.
const ArgumentCase kArgumentCases[] = {
    {"EmptyStudy", "", "X", 0, "studyUID is required"},
    {"BlankStudy", " \r\n ", "X", 0, "studyUID is required"},
    {"StudyCheckedFirst", "", "", 0, "studyUID is required"},
    {"EmptyValue", "1.2.3", "", 1, ""},
    {"BlankValue", "1.2.3", " \t\n", 1, ""},
    {"UnknownStudy", "1.2.3.404", "X", 5, "study not found"},
};

class PatientEditArgumentTest : public testing::TestWithParam<std::tuple<EditKind, ArgumentCase>> {
protected:
    ScopedTemporaryHome home_;
};

TEST_P(PatientEditArgumentTest, FailsWithItsCode) {
    const auto& [kind, c] = GetParam();
    ingestCopy(fixturePath("mono8.dcm"));
    // Set beforehand to prove a failing edit leaves the result untouched.
    nlohmann::json result = "untouched";
    Error error;
    EXPECT_FALSE((ZuvIngestStore::shared().*kind.edit)(c.study, c.value, &result, &error));
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, kind.firstCode + c.codeOffset);
    // An empty message selects the edit's own text, e.g. "patientID is required".
    EXPECT_EQ(error.message, *c.message ? std::string(c.message) : std::string(kind.valueKey) + " is required");
    EXPECT_EQ(result, "untouched");
}

// A value DICOM cannot hold, and what each edit says about it after its attribute's name; nullptr
// when that edit accepts the value.
struct InvalidValueCase {
    const char* name;
    std::string value;
    const char* patientIDProblem;
    const char* patientNameProblem;
};

// One character over the 64 both edits allow.
const std::string kSixtyFiveCharacters(65, 'x');
// Each byte pair is one two-byte UTF-8 character: 128 bytes but 64 characters. Both edits accept
// it, so the limit counts characters, not bytes.
const std::string kSixtyFourAccents = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "\xC3\xA9";
    return text;
}();

// Patient ID measures its whole value, so "A=" plus 65 x is too long. Patient Name measures each
// '='-separated group and allows at most three, so "A=B=C=D" is refused only by the name edit.
const InvalidValueCase kInvalidValueCases[] = {
    {"Backslash", "A\\B", " must not hold \"\\\" (it would start a second value)",
     " must not hold \"\\\" (it would start a second value)"},
    {"Nul", std::string("A\0B", 3), " must not hold control characters", " must not hold control characters"},
    {"LineFeedInside", "A\nB", " must not hold control characters", " must not hold control characters"},
    {"Escape", "A\x1B$B", " must not hold control characters", " must not hold control characters"},
    {"C1Control",
     "A\xC2\x85"
     "B",
     " must not hold control characters", " must not hold control characters"},
    {"SixtyFiveCharacters", kSixtyFiveCharacters, " is longer than 64 characters",
     " has a component group longer than 64 characters"},
    {"LongSecondGroup", "A=" + kSixtyFiveCharacters, " is longer than 64 characters",
     " has a component group longer than 64 characters"},
    {"FourGroups", "A=B=C=D", nullptr, " has more than three component groups"},
    {"SixtyFourAccentedCharacters", kSixtyFourAccents, nullptr, nullptr},
};

class PatientEditValueTest : public testing::TestWithParam<std::tuple<EditKind, InvalidValueCase>> {
protected:
    ScopedTemporaryHome home_;
};

TEST_P(PatientEditValueTest, RefusesWhatDICOMCannotHoldBeforeTouchingAFile) {
    const auto& [kind, c] = GetParam();
    const std::string stored = ingestCopy(fixturePath("mono8.dcm")).value("storedPath", "");
    const std::string before = readFile(stored);
    // Picks this edit's expected problem; a null problem means the value must be accepted.
    const char* problem = std::string(kind.name) == "PatientID" ? c.patientIDProblem : c.patientNameProblem;
    Error error;
    const bool edited =
        (ZuvIngestStore::shared().*kind.edit)("1.2.826.0.1.3680043.10.1137.1.2", c.value, nullptr, &error);
    // Accepted values are only checked for success; the file contents are not compared.
    if (!problem) {
        EXPECT_TRUE(edited) << error.message;
        return;
    }
    EXPECT_FALSE(edited);
    // Refused values share the +1 code with an empty value.
    EXPECT_EQ(error.code, kind.firstCode + 1);
    EXPECT_EQ(error.message, std::string(kind.name) + problem);
    // The file must be byte-identical, proving the value was refused before any file was touched.
    EXPECT_EQ(readFile(stored), before);
    EXPECT_FALSE(fs::exists(stored + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Edits, PatientEditValueTest,
                         testing::Combine(testing::ValuesIn(kEditKinds), testing::ValuesIn(kInvalidValueCases)),
                         RowName());

INSTANTIATE_TEST_SUITE_P(Edits, PatientEditTest, testing::ValuesIn(kEditKinds), RowName());

INSTANTIATE_TEST_SUITE_P(Edits, PatientEditArgumentTest,
                         testing::Combine(testing::ValuesIn(kEditKinds), testing::ValuesIn(kArgumentCases)), RowName());

}  // namespace
