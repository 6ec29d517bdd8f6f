/*
 * Tests the JSON study routes: tags, delete, patient ID and name edits, and thumbnails. SetUp
 * fills the store by ingesting copies of fixture DICOM files directly through ZuvIngestStore,
 * keeping each stored path by fixture name. storedBytes snapshots those files, so failure tests
 * can show nothing was rewritten, and expectJSON checks the status, the application/json type and
 * the exact body. Tables drive the failure answers, bad PATCH bodies, whose placeholders are
 * filled in per route, and thumbnail sizes. jpegSize reads a returned JPEG's dimensions from its
 * frame header.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WebServiceTestSupport.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "server/AppWebServerRoutes.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"

namespace {

namespace fs = std::filesystem;

// The make-fixtures studies used here.
const std::string kCTStudy = "1.2.826.0.1.3680043.10.1137.1.1";  // mono16 512x512, rle, jpegll
const std::string kCTInstance = "1.2.826.0.1.3680043.10.1137.1.1.1.1";
// Its thumbnail is expected to fail to render with a 500 in the thumbnail failure table.
const std::string kColourInstance = "1.2.826.0.1.3680043.10.1137.1.5.1.1";
const std::string kMono8Study = "1.2.826.0.1.3680043.10.1137.1.2";

// Width and height from a JPEG's start-of-frame marker; {0, 0} when there is none.
std::pair<int, int> jpegSize(const std::string& jpeg) {
    // The data must start with the start-of-image marker FF D8; anything shorter than 4 bytes is
    // rejected at once.
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8) {
        return {0, 0};
    }
    std::size_t at = 2;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    // Walks marker segments while the current byte is FF and bytes up to at + 9 exist, so every
    // read below stays in range. It stops at the first byte that is not a marker.
    while (at + 9 < jpeg.size() && byte(at) == 0xFF) {
        const unsigned marker = byte(at + 1);
        // A big-endian segment length that counts its own two bytes but not the two marker bytes.
        const std::size_t length = (byte(at + 2) << 8) | byte(at + 3);
        // C0, C1 and C2 are the baseline, extended and progressive start-of-frame markers.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            // After length and one precision byte come height, then width, each big-endian; the
            // pair returned is width first. Bytes 02 00 01 00 give height 512 and width 256, so
            // {256, 512}.
            return {(byte(at + 7) << 8) | byte(at + 8), (byte(at + 5) << 8) | byte(at + 6)};
        }
        // Skips the two marker bytes plus the segment, landing on the next marker.
        at += 2 + length;
    }
    return {0, 0};
}

// A running server whose store holds the 16-bit CT study (three files), the 8-bit study and the
// colour image.
class StudyRoutesTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.started());
        // Three of these files belong to the CT study, so study-wide operations report 3 instances
        // and 3 files.
        for (const char* name : {"mono16.dcm", "rle.dcm", "jpegll.dcm", "mono8.dcm", "rgb.dcm"}) ingest(name);
    }

    void ingest(const std::string& fixture) {
        // A fresh UUID name per copy, so the ingest never sees two copies with the same path.
        const std::string copy = files_.path() + "/" + makeUUIDString() + ".dcm";
        fs::copy_file(fixturesFolder() + "/" + fixture, copy);
        nlohmann::json result;
        Error error;
        ASSERT_TRUE(ZuvIngestStore::shared().ingestIncomingFileAtPath(copy, fixture, &result, &error)) << error.message;
        // The stored path comes from the ingest result, so tests can remove or inspect the exact
        // file the store holds.
        stored_[fixture] = result["storedPath"];
    }

    std::string url(const std::string& target) const { return harness_.baseURL() + target; }

    // Without a third argument the body is sent as application/json; the bad-body table overrides
    // this for text/plain.
    HttpAnswer patch(const std::string& path, const std::string& body,
                     const std::string& contentType = "application/json") {
        return curlRequest({"-X", "PATCH", "-H", "Content-Type: " + contentType, "--data-binary", body, url(path)});
    }

    static void expectJSON(const HttpAnswer& answer, int status, const nlohmann::json& expected) {
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.contentType, "application/json");
        EXPECT_EQ(answer.json(), expected) << answer.body;
    }

    // The stored files of every fixture, byte for byte.
    std::map<std::string, std::string> storedBytes() const {
        std::map<std::string, std::string> bytes;
        for (const auto& [name, path] : stored_) bytes[name] = readFile(path);
        return bytes;
    }

    WebServiceHarness harness_;
    ScopedTemporaryFolder files_;
    std::map<std::string, std::string> stored_;
};

// ---- GET /api/studies/tags

TEST_F(StudyRoutesTest, TagsAnswerTheStudySummaryAndItsAttributes) {
    LogMessageCollector log;
    // A trailing slash and a leading space in the UID are both accepted; the log line drops the
    // slash but keeps the query as sent.
    const HttpAnswer answer = curlGet(url("/api/studies/tags/?studyUID=%20" + kMono8Study));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json");
    const nlohmann::json body = answer.json();
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["study"]["studyUID"], kMono8Study);
    EXPECT_EQ(body["study"]["patientName"], "Test^Mono8");
    EXPECT_EQ(body["study"]["instanceCount"], 1);
    ASSERT_TRUE(body["tags"].is_array());
    bool sawName = false;
    for (const auto& row : body["tags"]) {
        // Every row has exactly four keys, and the pixel data element is never listed.
        EXPECT_EQ(row.size(), 4u);
        EXPECT_NE(row["tag"], "(7FE0,0010)");
        if (row["tag"] == "(0010,0010)") {
            sawName = true;
            EXPECT_EQ(row,
                      (nlohmann::json{
                          {"tag", "(0010,0010)"}, {"name", "PatientName"}, {"vr", "PN"}, {"value", "Test^Mono8"}}));
        }
    }
    EXPECT_TRUE(sawName);
    // The log is read only after pump(), as in every log check here.
    harness_.pump();
    EXPECT_TRUE(log.contains("GET /api/studies/tags?studyUID=%20" + kMono8Study));
}

struct TagsFailureCase {
    const char* name;
    const char* query;
    int status;
    const char* body;
};

const TagsFailureCase kTagsFailures[] = {
    {"Missing", "", 400, R"({"error":"studyUID required"})"},
    {"Blank", "?studyUID=%20%0A", 400, R"({"error":"studyUID required"})"},
    {"Unknown", "?studyUID=1.2.3.404", 400, R"({"error":"dicom tag fetch failed","detail":"study not found"})"},
};

class StudyTagsFailureTest : public StudyRoutesTest, public testing::WithParamInterface<TagsFailureCase> {};

TEST_P(StudyTagsFailureTest, Answers) {
    expectJSON(curlGet(url(std::string("/api/studies/tags") + GetParam().query)), GetParam().status,
               nlohmann::json::parse(GetParam().body));
}

INSTANTIATE_TEST_SUITE_P(Cases, StudyTagsFailureTest, testing::ValuesIn(kTagsFailures), RowName());

TEST_F(StudyRoutesTest, TagsOfAStudyWhoseFileIsGoneAre500) {
    // The store still lists the study, but its file is gone, which makes this a 500 rather than a
    // 400.
    fs::remove(stored_["mono8.dcm"]);
    const HttpAnswer answer = curlGet(url("/api/studies/tags?studyUID=" + kMono8Study));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json()["error"], "dicom tag fetch failed");
    // rfind with position 0 can only match at the start, so this checks the detail's prefix.
    EXPECT_EQ(answer.json()["detail"].get<std::string>().rfind("DICOM load failed: ", 0), 0u) << answer.body;
}

// ---- DELETE /api/studies

TEST_F(StudyRoutesTest, DeleteRemovesTheStudy) {
    LogMessageCollector log;
    const HttpAnswer answer = curlRequest({"-X", "DELETE", url("/api/studies?studyUID=" + kCTStudy)});
    expectJSON(answer, 200,
               {{"ok", true}, {"result", {{"studyUID", kCTStudy}, {"deletedInstances", 3}, {"deletedFiles", 3}}}});
    for (const char* name : {"mono16.dcm", "rle.dcm", "jpegll.dcm"}) EXPECT_FALSE(fs::exists(stored_[name]));
    EXPECT_TRUE(fs::exists(stored_["mono8.dcm"]));
    // The study list no longer contains the deleted study.
    const nlohmann::json studies = curlGet(url("/api/studies")).json()["studies"];
    for (const auto& study : studies) EXPECT_NE(study["studyUID"], kCTStudy);
    harness_.pump();
    EXPECT_TRUE(log.contains("DELETE /api/studies?studyUID=" + kCTStudy));
}

// An unknown UID is not an error: the answer is 200 with both counts zero.
TEST_F(StudyRoutesTest, DeleteOfAnUnknownStudyReportsZeroCounts) {
    expectJSON(curlRequest({"-X", "DELETE", url("/api/studies?studyUID=1.2.3.404")}), 200,
               {{"ok", true}, {"result", {{"studyUID", "1.2.3.404"}, {"deletedInstances", 0}, {"deletedFiles", 0}}}});
}

TEST_F(StudyRoutesTest, DeleteWithoutAQueryUIDDeletesNothing) {
    // A UID sent only in a form body, or a blank query UID, leaves every stored file untouched.
    const auto before = storedBytes();
    // The UID in a body instead of the query does not count.
    expectJSON(curlRequest({"-X", "DELETE", "-H", "Content-Type: application/x-www-form-urlencoded", "--data",
                            "studyUID=" + kCTStudy, url("/api/studies")}),
               400, {{"error", "studyUID required"}});
    expectJSON(curlRequest({"-X", "DELETE", url("/api/studies?studyUID=%20")}), 400, {{"error", "studyUID required"}});
    EXPECT_EQ(storedBytes(), before);
}

// DELETE has no trailing-slash twin: the slashed path matches no route (501), and the files stay.
TEST_F(StudyRoutesTest, DeleteHasNoTrailingSlashTwin) {
    const HttpAnswer answer = curlRequest({"-X", "DELETE", url("/api/studies/?studyUID=" + kCTStudy)});
    EXPECT_EQ(answer.status, 501);
    EXPECT_TRUE(fs::exists(stored_["mono16.dcm"]));
}

// ---- PATCH /api/studies/patient-id and /api/studies/patient-name

struct EditRoute {
    // tag is the form dcmdump takes, without brackets; failure is the error text the route reports
    // for that field.
    const char* name;
    const char* path;
    const char* field;
    const char* tag;
    const char* failure;
};

const EditRoute kEditRoutes[] = {
    {"PatientID", "/api/studies/patient-id", "patientID", "0010,0020", "update patientID failed"},
    {"PatientName", "/api/studies/patient-name", "patientName", "0010,0010", "update patientName failed"},
};

class PatientEditRouteTest : public StudyRoutesTest, public testing::WithParamInterface<EditRoute> {
protected:
    // value may be any JSON value, so tests can send numbers or NUL bytes as well as plain names.
    std::string body(const std::string& study, const nlohmann::json& value) {
        return jsonString({{"studyUID", study}, {GetParam().field, value}});
    }

    // The attribute as dcmdump prints it between brackets.
    static std::string dumped(const std::string& path, const std::string& tag) {
        // The value is read from between the first '[' and the last ']' of dcmdump's output; an
        // empty string means none was printed.
        const CommandResult result = runCommand("dcmdump -q -s +P " + shellQuote(tag) + " " + shellQuote(path));
        const auto open = result.output.find('[');
        const auto close = result.output.rfind(']');
        return open == std::string::npos || close == std::string::npos
                   ? ""
                   : result.output.substr(open + 1, close - open - 1);
    }
};

TEST_P(PatientEditRouteTest, RewritesTheStudyTrimmed) {
    LogMessageCollector log;
    // Both the study UID and the value are padded with whitespace, and both come back trimmed.
    const HttpAnswer answer = patch(GetParam().path, body(" " + kCTStudy + "\n", "  Doe^Jane \t"));
    expectJSON(
        answer, 200,
        {{"ok", true},
         {"result",
          {{"studyUID", kCTStudy}, {GetParam().field, "Doe^Jane"}, {"updatedInstances", 3}, {"updatedFiles", 3}}}});
    for (const char* name : {"mono16.dcm", "rle.dcm", "jpegll.dcm"}) {
        EXPECT_EQ(dumped(stored_[name], GetParam().tag), "Doe^Jane") << name;
    }
    harness_.pump();
    EXPECT_TRUE(log.contains(std::string("PATCH ") + GetParam().path));
}

struct BadBodyCase {
    const char* name;
    std::string contentType;
    // %KEY% in the body is replaced with the route's field name.
    std::string body;   // "%STUDY%" stands for the CT study UID
    const char* error;  // "%FIELD%" stands for "<field> required"
};

// Builds depth - 1 empty nested arrays inside one object, so the total nesting is depth. Depth 3
// gives an object holding "[[]]", three levels; 65 is one over the accepted 64.
std::string deeplyNested(int depth, const std::string& study, const std::string& field) {
    std::string deep;
    for (int i = 0; i < depth - 1; ++i) deep += "[";
    for (int i = 0; i < depth - 1; ++i) deep += "]";
    return R"({"studyUID":")" + study + R"(",")" + field + R"(":"Deep^Value","deep":)" + deep + "}";
}

const BadBodyCase kBadBodies[] = {
    {"TextPlain", "text/plain", R"({"studyUID":"%STUDY%","%KEY%":"X"})", "studyUID required"},
    {"NotJSON", "application/json", R"({"studyUID":"%STUDY%","%KEY%":)", "studyUID required"},
    {"Array", "application/json", R"(["%STUDY%","X"])", "studyUID required"},
    {"NothingGiven", "application/json", "{}", "studyUID required"},
    {"NumberValue", "application/json", R"({"studyUID":"%STUDY%","%KEY%":42})", "%FIELD%"},
    {"BlankValue", "application/json", R"({"studyUID":"%STUDY%","%KEY%":"  \n "})", "%FIELD%"},
    {"NullUID", "application/json", R"({"studyUID":null,"%KEY%":"X"})", "studyUID required"},
    {"TooDeep", "application/json", "%DEEP65%", "studyUID required"},
};

TEST_P(PatientEditRouteTest, BadBodiesChangeNothing) {
    const auto before = storedBytes();
    for (const BadBodyCase& c : kBadBodies) {
        SCOPED_TRACE(c.name);
        // %DEEP65% stands for the whole body, built for this route's field.
        std::string text = c.body == "%DEEP65%" ? deeplyNested(65, kCTStudy, GetParam().field) : c.body;
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"%STUDY%", kCTStudy}, {"%KEY%", GetParam().field}}) {
            // Replaces every occurrence, since a body may name the study and the field more than
            // once.
            for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        }
        const std::string error =
            std::string(c.error) == "%FIELD%" ? std::string(GetParam().field) + " required" : c.error;
        expectJSON(patch(GetParam().path, text, c.contentType), 400, {{"error", error}});
    }
    EXPECT_EQ(storedBytes(), before);
}

// Depth 64 is accepted and the value really reaches the file.
TEST_P(PatientEditRouteTest, NestingUpToTheLimitIsAccepted) {
    const HttpAnswer answer = patch(GetParam().path, deeplyNested(64, kCTStudy, GetParam().field));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(dumped(stored_["mono16.dcm"], GetParam().tag), "Deep^Value");
}

TEST_P(PatientEditRouteTest, OversizedBodyIsRefusedAndChangesNothing) {
    const auto before = storedBytes();
    const std::string big = files_.path() + "/big.json";
    // Valid JSON, 17 MiB: over the in-memory body cap.
    writeFile(big, R"({"studyUID":")" + kCTStudy + R"(",")" + GetParam().field + R"(":"Big^Value","pad":")" +
                       std::string(17 << 20, 'x') + "\"}");
    const HttpAnswer answer = curlRequest(
        {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary", "@" + big, url(GetParam().path)});
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(storedBytes(), before);
}

// Unlike the thumbnail route, an unknown study here is a client error.
TEST_P(PatientEditRouteTest, UnknownStudyIsAClientError) {
    expectJSON(patch(GetParam().path, body("1.2.3.404", "X")), 400,
               {{"error", GetParam().failure}, {"detail", "study not found"}});
}

TEST_P(PatientEditRouteTest, ValueTheStoreRefusesIs500AndChangesNothing) {
    // A file of the 8-bit study declaring a character set DCMTK cannot convert from.
    const std::string odd = files_.path() + "/odd.dcm";
    fs::copy_file(fixturesFolder() + "/mono8.dcm", odd);
    // Gives the copy its own SOP instance UID, so it is stored as a second instance of the 8-bit
    // study, and sets a character set that cannot be converted.
    ASSERT_EQ(runCommand("dcmodify -q -nb -i '(0008,0018)=1.2.826.0.1.3680043.10.1137.1.2.1.77' -i "
                         "'(0008,0005)=ISO_IR 999' " +
                         shellQuote(odd))
                  .status,
              0);
    nlohmann::json ingested;
    ASSERT_TRUE(ZuvIngestStore::shared().ingestIncomingFileAtPath(odd, "odd.dcm", &ingested, nullptr));
    stored_["odd.dcm"] = ingested["storedPath"];
    // The snapshot now includes the odd file, so the failure must leave both files of the 8-bit
    // study unchanged.
    const auto before = storedBytes();

    // A non-ASCII value forces a character set conversion, which fails on the odd file.
    const HttpAnswer answer = patch(GetParam().path, body(kMono8Study, "Zoë"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json()["error"], GetParam().failure);
    EXPECT_NE(answer.json().value("detail", "").find(" update failed: "), std::string::npos) << answer.body;
    EXPECT_EQ(storedBytes(), before);
}

TEST_P(PatientEditRouteTest, ValueDICOMCannotHoldIsAClientErrorNamingTheProblem) {
    const auto before = storedBytes();
    const std::string name = GetParam().field == std::string("patientID") ? "PatientID" : "PatientName";
    expectJSON(
        patch(GetParam().path, body(kCTStudy, "A\\B")), 400,
        {{"error", GetParam().failure}, {"detail", name + " must not hold \"\\\" (it would start a second value)"}});
    // The length is given so the string keeps its NUL; a plain C string would end at "A".
    expectJSON(patch(GetParam().path, body(kCTStudy, std::string("A\0B", 3))), 400,
               {{"error", GetParam().failure}, {"detail", name + " must not hold control characters"}});
    EXPECT_EQ(storedBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Routes, PatientEditRouteTest, testing::ValuesIn(kEditRoutes), RowName());

// ---- GET /api/thumbnail

TEST(ThumbnailMaxPixelTest, ParsesLeadingIntegerWithSaturation) {
    // Empty, zero, negative and non-numeric text give the default 240. A leading integer is read
    // and trailing text ignored, a plus sign is accepted, and large values saturate at 2147483647
    // instead of wrapping.
    const std::pair<const char*, long> cases[] = {
        {"", 240},
        {"0", 240},
        {"-5", 240},
        {"abc", 240},
        {"-", 240},
        {"10", 10},
        {"300", 300},
        {"300px", 300},
        {"+128", 128},
        {"2147483647", 2147483647L},
        {"2147483648", 2147483647L},
        {"4294967396", 2147483647L},
        {"99999999999999999999999999", 2147483647L},
        {"-99999999999999999999999999", 240},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(thumbnailMaxPixelParameter(text), expected) << text;
}

struct ThumbnailSizeCase {
    const char* name;
    const char* query;  // appended to the CT instance's query
    int side;
};

// 64 is the smallest side. The CT image is 512 wide, so asking for more never enlarges it beyond
// 512.
const ThumbnailSizeCase kThumbnailSizes[] = {
    {"Default", "", 240},
    {"Zero", "&maxPixel=0", 240},
    {"Negative", "&maxPixel=-20", 240},
    {"NotANumber", "&maxPixel=big", 240},
    {"RaisedToSmallest", "&maxPixel=10", 64},
    {"AsAsked", "&maxPixel=300", 300},
    {"TrailingLetters", "&maxPixel=128px", 128},
    {"NeverEnlarged", "&maxPixel=4096", 512},
    {"HugeIsClampedNotWrapped", "&maxPixel=4294967396", 512},
    {"BeyondSixtyFourBits", "&maxPixel=123456789012345678901234567890", 512},
};

class ThumbnailRouteSizeTest : public StudyRoutesTest, public testing::WithParamInterface<ThumbnailSizeCase> {};

TEST_P(ThumbnailRouteSizeTest, JpegOfTheAskedSize) {
    const HttpAnswer answer = curlGet(url("/api/thumbnail?sopUID=" + kCTInstance + GetParam().query));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "image/jpeg");
    // The CT image is square, so both sides are expected to equal the one side in the table.
    EXPECT_EQ(jpegSize(answer.body), std::make_pair(GetParam().side, GetParam().side));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThumbnailRouteSizeTest, testing::ValuesIn(kThumbnailSizes), RowName());

struct ThumbnailFailureCase {
    const char* name;
    std::string query;
    int status;
    const char* body;
};

const ThumbnailFailureCase kThumbnailFailures[] = {
    {"MissingSOP", "", 400, R"({"error":"sopUID required"})"},
    {"BlankSOP", "?sopUID=%20&maxPixel=64", 400, R"({"error":"sopUID required"})"},
    {"UnknownInstance", "?sopUID=1.2.3.404", 500,
     R"({"error":"thumbnail generation failed","detail":"instance not found"})"},
    {"Colour", "?sopUID=" + kColourInstance, 500,
     R"({"error":"thumbnail generation failed","detail":"thumbnail render failed: Unsupported element value"})"},
};

class ThumbnailRouteFailureTest : public StudyRoutesTest, public testing::WithParamInterface<ThumbnailFailureCase> {};

TEST_P(ThumbnailRouteFailureTest, Answers) {
    expectJSON(curlGet(url("/api/thumbnail" + GetParam().query)), GetParam().status,
               nlohmann::json::parse(GetParam().body));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbnailRouteFailureTest, testing::ValuesIn(kThumbnailFailures), RowName());

TEST_F(StudyRoutesTest, ThumbnailLogLineCarriesTheQuery) {
    LogMessageCollector log;
    // The log line drops the trailing slash of the path and keeps the query.
    curlGet(url("/api/thumbnail/?sopUID=" + kCTInstance + "&maxPixel=64"));
    harness_.pump();
    EXPECT_TRUE(log.contains("GET /api/thumbnail?sopUID=" + kCTInstance + "&maxPixel=64"));
}

}  // namespace
