/*
 * End-to-end tests of the web service's JSON and DICOM routes, sent over curl to a
 * WebServiceHarness in this process. Each test starts with four uploaded test files and compares
 * answers byte for byte with what ZuvIngestStore returns directly. They cover path and query
 * normalisation, bad requests, downloads with ranges and validators, cache and security headers,
 * memory bounds for large downloads and listings, store and file failures, and unmatched routes.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "WebServiceTestSupport.h"
#include "platform/Json.h"
#include "studystore/Sqlite.h"
#include "studystore/ZuvIngestStore.h"

namespace {

namespace fs = std::filesystem;

// Study UIDs for the fixture. kStudyA is also cut and extended later to probe that lookups match
// exactly.
const std::string kStudyA = "1.2.826.0.1.3680043.10.1137.88.1";
const std::string kStudyB = "1.2.826.0.1.3680043.10.1137.88.2";

// A server with two studies: A with two series (three instances), B with one instance.
class ApiTest : public testing::Test {
protected:
    // Builds one multipart curl request with a -F field per file, so all four files go in one
    // upload. Each SOP UID is the series UID plus the instance number, e.g. kStudyA + ".1.2" for
    // series 1, instance 2, and paths_ maps it to its source file.
    void SetUp() override {
        ASSERT_TRUE(harness_.started());
        std::vector<std::string> arguments;
        int n = 0;
        const auto add = [&](const std::string& study, const std::string& series, int number) {
            TestDicomSpec spec;
            spec.studyUID = study;
            spec.seriesUID = study + "." + series;
            spec.sopUID = spec.seriesUID + "." + std::to_string(number);
            spec.instanceNumber = number;
            spec.patientID = study == kStudyA ? "PAT-A" : "PAT-B";
            const std::string path = files_.path() + "/f" + std::to_string(++n) + ".dcm";
            ASSERT_TRUE(writeTestDicom(path, spec));
            paths_[spec.sopUID] = path;
            arguments.push_back("-F");
            arguments.push_back("file=@" + path);
        };
        add(kStudyA, "1", 1);
        add(kStudyA, "1", 2);
        add(kStudyA, "2", 1);
        add(kStudyB, "1", 1);
        arguments.push_back(url("/upload/dicom"));
        const HttpAnswer answer = curlRequest(arguments);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    std::string url(const std::string& target) const { return harness_.baseURL() + target; }

    // Checks an answer's status, JSON content type and exact body.
    static void expectJSON(const HttpAnswer& answer, int status, const nlohmann::json& expected) {
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.contentType, "application/json");
        EXPECT_EQ(answer.body, jsonString(expected));
    }

    // Makes the index unusable: a folder where the database file is.
    void breakIndex() {
        // This path must match where the harness keeps the index. Replacing the file with a folder
        // that has a child makes the store's later queries fail, as
        // StoreFailuresAreServerErrorsWithTheStoreText expects.
        const std::string database = harness_.dataRoot() + "/db/zuvarin.db";
        fs::remove(database);
        fs::create_directories(database + "/x");
    }

    // Member order matters: the files, path map and log collector are built before the harness and
    // destroyed after it.
    ScopedTemporaryFolder files_;
    std::map<std::string, std::string> paths_;
    LogMessageCollector log_;
    WebServiceHarness harness_;
};

// The store listing is read first and serialised into the expected body. The route must return it
// unchanged for a trailing slash and for any case of the path, and must ignore the query.
TEST_F(ApiTest, StudiesAnswerTheStoreListing) {
    const auto studies = ZuvIngestStore::shared().fetchStudies(nullptr);
    ASSERT_TRUE(studies);
    ASSERT_EQ(studies->size(), 2u);
    for (const char* target : {"/api/studies", "/api/studies/", "/API/Studies?ignored=1"}) {
        SCOPED_TRACE(target);
        expectJSON(curlGet(url(target)), 200, {{"ok", true}, {"studies", *studies}});
    }
    EXPECT_TRUE(log_.contains("GET /api/studies"));
    EXPECT_FALSE(log_.contains("GET /api/studies?ignored=1"));
}

TEST_F(ApiTest, SeriesOfAStudy) {
    const auto series = ZuvIngestStore::shared().fetchSeriesForStudyUID(kStudyA, nullptr);
    ASSERT_TRUE(series);
    EXPECT_EQ(series->size(), 2u);
    const nlohmann::json expected{{"ok", true}, {"studyUID", kStudyA}, {"series", *series}};
    expectJSON(curlGet(url("/api/series?studyUID=" + kStudyA)), 200, expected);
    expectJSON(curlGet(url("/api/series/?studyUID=" + kStudyA)), 200, expected);
    expectJSON(curlGet(url("/API/SERIES?studyUID=" + kStudyA)), 200, expected);
    // The later of two values wins, trimmed.
    expectJSON(curlGet(url("/api/series?studyUID=x&studyUID=%20" + kStudyA + "%0A")), 200, expected);
    EXPECT_TRUE(log_.contains("GET /api/series?studyUID=" + kStudyA));
    // A study the store does not know has no series.
    expectJSON(curlGet(url("/api/series?studyUID=9.9")), 200,
               {{"ok", true}, {"studyUID", "9.9"}, {"series", nlohmann::json::array()}});
}

// Missing, empty and blank-only values (%20%20%09 decodes to two spaces and a tab) are all treated
// as absent after trimming.
TEST_F(ApiTest, SeriesWithoutStudyUIDIsABadRequest) {
    for (const char* target : {"/api/series", "/api/series?studyUID=", "/api/series?studyUID=%20%20%09"}) {
        SCOPED_TRACE(target);
        expectJSON(curlGet(url(target)), 400, {{"error", "studyUID required"}});
    }
}

TEST_F(ApiTest, InstancesAllOrOfOneStudy) {
    const auto all = ZuvIngestStore::shared().fetchInstances(nullptr);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u);
    nlohmann::json ofA = nlohmann::json::array();
    for (const auto& record : *all) {
        if (record["studyUID"] == kStudyA) ofA.push_back(record);
    }
    // Unlike series, an empty studyUID here means no filter and returns all four instances.
    // Surrounding %20 blanks are trimmed, but a trailing + is not treated as a blank, so that UID
    // matches nothing and the answer is an empty array.
    expectJSON(curlGet(url("/api/instances")), 200, {{"ok", true}, {"instances", *all}});
    expectJSON(curlGet(url("/api/instances?studyUID=")), 200, {{"ok", true}, {"instances", *all}});
    expectJSON(curlGet(url("/api/instances/?studyUID=%20" + kStudyA + "%20")), 200, {{"ok", true}, {"instances", ofA}});
    expectJSON(curlGet(url("/api/instances?studyUID=" + kStudyA + "+")), 200,
               {{"ok", true}, {"instances", nlohmann::json::array()}});
    EXPECT_TRUE(log_.contains("GET /api/instances?"));
}

TEST_F(ApiTest, OneStudyIsWhatTheWholeListHoldsForIt) {
    // Answered through the index of the study UID: the same bytes as the whole list picked through.
    ZuvIngestStore& store = ZuvIngestStore::shared();
    const auto instances = store.fetchInstances(nullptr);
    const auto studies = store.fetchStudies(nullptr);
    ASSERT_TRUE(instances && studies);
    const auto pick = [](const nlohmann::json& records, const std::string& uid) {
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& record : records) {
            if (record["studyUID"] == uid) kept.push_back(record);
        }
        return kept;
    };
    // Besides both real studies, the UIDs include an unknown one, kStudyA with an extra digit and
    // kStudyA without its first character. A prefix or substring match would therefore return rows
    // that pick did not keep.
    for (const std::string& uid : {kStudyA, kStudyB, std::string("9.9.9"), kStudyA + "0", kStudyA.substr(1)}) {
        SCOPED_TRACE(uid);
        expectJSON(curlGet(url("/api/instances?studyUID=" + uid)), 200,
                   {{"ok", true}, {"instances", pick(*instances, uid)}});
        const nlohmann::json study = pick(*studies, uid);
        const HttpAnswer tags = curlGet(url("/api/studies/tags?studyUID=" + uid));
        // Tags are compared only for known studies; for the others there is no expected study, so
        // any status passes.
        if (!study.empty()) {
            ASSERT_EQ(tags.status, 200) << tags.body;
            EXPECT_EQ(jsonString(tags.json()["study"]), jsonString(study[0]));
        }
    }
}

// Every uploaded file is fetched by SOP UID and must match its source byte for byte. The
// trailing-slash form and the Content-Length header are checked on the first file only.
TEST_F(ApiTest, DicomDownloadIsTheStoredFileUnchanged) {
    for (const auto& [sop, path] : paths_) {
        SCOPED_TRACE(sop);
        const HttpAnswer answer = curlGet(url("/api/dicom?sopUID=" + sop));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.contentType, "application/dicom");
        EXPECT_TRUE(answer.body == readFile(path)) << "downloaded bytes differ from the uploaded file";
    }
    const std::string sop = paths_.begin()->first;
    EXPECT_EQ(curlGet(url("/api/dicom/?sopUID=" + sop)).body, readFile(paths_.begin()->second));
    EXPECT_NE(curlGet(url("/api/dicom?sopUID=" + sop)).headers.find("Content-Length: "), std::string::npos);
}

TEST_F(ApiTest, DicomDownloadHonoursRangesAndValidators) {
    const auto& [sop, path] = *paths_.begin();
    const std::string bytes = readFile(path);
    const HttpAnswer whole = curlGet(url("/api/dicom?sopUID=" + sop));
    ASSERT_EQ(whole.status, 200);
    EXPECT_NE(whole.headers.find("Accept-Ranges: bytes"), std::string::npos) << whole.headers;
    EXPECT_NE(whole.headers.find("Last-Modified: "), std::string::npos) << whole.headers;
    const size_t tagAt = whole.headers.find("ETag: ");
    ASSERT_NE(tagAt, std::string::npos) << whole.headers;
    // The ETag value runs from just after "ETag: " (6 characters) to the carriage return that ends
    // its header line.
    const std::string tag = whole.headers.substr(tagAt + 6, whole.headers.find('\r', tagAt) - tagAt - 6);

    // bytes=128-255 is inclusive, so 128 bytes starting at offset 128 come back with status 206
    // and a Content-Range naming the full size.
    const HttpAnswer part = curlRequest({"-H", "Range: bytes=128-255", url("/api/dicom?sopUID=" + sop)});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.contentType, "application/dicom");
    EXPECT_TRUE(part.body == bytes.substr(128, 128));
    EXPECT_NE(part.headers.find("Content-Range: bytes 128-255/" + std::to_string(bytes.size())), std::string::npos);

    EXPECT_EQ(curlRequest({"-H", "If-None-Match: " + tag, url("/api/dicom?sopUID=" + sop)}).status, 304);
    const HttpAnswer beyond = curlRequest({"-H", "Range: bytes=99999999-", url("/api/dicom?sopUID=" + sop)});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_NE(beyond.headers.find("Content-Range: bytes */" + std::to_string(bytes.size())), std::string::npos);
}

// The value of a response head's field, "" when absent.
std::string headerValue(const HttpAnswer& answer, const std::string& name) {
    // The leading CRLF anchors the match at the start of a header line, so a field whose name
    // merely ends with name is not taken.
    const std::string needle = "\r\n" + name + ": ";
    const size_t at = answer.headers.find(needle);
    if (at == std::string::npos) return "";
    const size_t start = at + needle.size();
    return answer.headers.substr(start, answer.headers.find('\r', start) - start);
}

// Patient data never stays in a browser's or proxy's cache; a DICOM file, which the viewer reads
// again, is revalidated by its entity tag instead.
TEST_F(ApiTest, PatientDataIsNeverCached) {
    // Each row is a curl argument list, the expected status and the expected Cache-Control. Only
    // the DICOM download is "private, no-cache"; errors, the page, deletes, patches and uploads
    // must carry no-store, and every row needs nosniff.
    const std::string sop = paths_.begin()->first;
    struct Row {
        std::vector<std::string> arguments;
        int status;
        const char* cacheControl;
    };
    const std::vector<Row> rows = {
        {{url("/api/studies")}, 200, "no-store"},
        {{url("/api/series?studyUID=" + kStudyA)}, 200, "no-store"},
        {{url("/api/series")}, 400, "no-store"},
        {{url("/api/instances")}, 200, "no-store"},
        {{url("/api/studies/tags?studyUID=" + kStudyA)}, 200, "no-store"},
        {{url("/api/dicom?sopUID=" + sop)}, 200, "private, no-cache"},
        {{url("/api/dicom?sopUID=1.2.3.4.5")}, 404, "no-store"},
        {{url("/api/thumbnail?sopUID=" + sop)}, 200, "no-store"},
        {{url("/studyList")}, 200, "no-store"},
        {{"-X", "DELETE", url("/api/studies?studyUID=9.9.9")}, 200, "no-store"},
        {{"-X", "PATCH", "-H", "Content-Type: application/json", "--data", "{}", url("/api/studies/patient-id")},
         400,
         "no-store"},
        {{"-F", "file=@" + paths_.begin()->second, url("/upload/dicom")}, 200, "no-store"},
    };
    for (const Row& row : rows) {
        // The URL is the last argument of every row, so it names the failing row.
        SCOPED_TRACE(row.arguments.back());
        const HttpAnswer answer = curlRequest(row.arguments);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        EXPECT_EQ(headerValue(answer, "Cache-Control"), row.cacheControl) << answer.headers;
        EXPECT_EQ(headerValue(answer, "X-Content-Type-Options"), "nosniff");
    }
    // Only the HTML page is checked for its framing, referrer and content security policy headers.
    const HttpAnswer page = curlGet(url("/studyList"));
    EXPECT_EQ(headerValue(page, "X-Frame-Options"), "DENY");
    EXPECT_EQ(headerValue(page, "Referrer-Policy"), "no-referrer");
    EXPECT_NE(headerValue(page, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// Peak resident memory of this process (the server runs in it), in KiB.
long peakResidentKiB() {
    // VmHWM is the peak resident size in kB. atol skips the blanks after the label and stops at
    // the unit, and the function returns 0 when the field is missing.
    const std::string status = readFile("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

TEST_F(ApiTest, LargeDicomDownloadKeepsMemoryFlat) {
    // A 512 MiB instance (sparse: no disk is used), indexed by hand; the route does not parse it.
    constexpr long kSize = 512L << 20;
    const std::string large = harness_.dataRoot() + "/store/large/large/large.dcm";
    fs::create_directories(fs::path(large).parent_path());
    { std::ofstream(large, std::ios::binary); }
    fs::resize_file(large, kSize);
    SqliteConnection index;
    ASSERT_EQ(index.open(harness_.dataRoot() + "/db/zuvarin.db"), 0);
    // The row goes straight into dicom_instances, bypassing ingestion, with sop_uid 'large'
    // pointing at the sparse file.
    ASSERT_EQ(index.exec(("INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, file_path) VALUES ('large', "
                          "'large', 'large', '" +
                          large + "');")
                             .c_str()),
              0);
    const long before = peakResidentKiB();
    // curl prints the status and downloaded size and discards the body in its own process, so only
    // the server's buffers in this process count toward the peak.
    const CommandResult result = runCommand("curl -q -sS -o /dev/null -w '%{http_code} %{size_download}' " +
                                            shellQuote(url("/api/dicom?sopUID=large")));
    EXPECT_EQ(result.output, "200 " + std::to_string(kSize));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine: resident memory grows with what was freed.
    const long allowed = 512L * 1024;
#else
    // 64 MiB, counted in KiB like VmHWM and far below the 512 MiB file, so the file cannot have
    // been held in memory whole.
    const long allowed = 64L * 1024;
#endif
    EXPECT_LT(peakResidentKiB() - before, allowed) << "the download grew the server's peak memory";
}

TEST_F(ApiTest, LargeListingsGiveTheirMemoryBack) {
    if (!kResidentMemoryIsMeaningful) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
    // 100,000 instances in 10,000 studies, indexed by hand (their numbers are in the index: no file is read).
    SqliteConnection index;
    ASSERT_EQ(index.open(harness_.dataRoot() + "/db/zuvarin.db"), 0);
    // The recursive CTE yields i from 0 to 99,999. i / 10 gives 10,000 studies of 10 instances,
    // and i / 5 gives two series per study; for example, i = 23 lands in study 2, series 4, with
    // instance number 4.
    ASSERT_EQ(index.exec("PRAGMA recursive_triggers=ON; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
                         "FROM n WHERE i < 99999) INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, "
                         "patient_id, patient_name, modality, study_date, instance_number, number_of_frames, "
                         "file_path) SELECT printf('1.2.826.0.1.3680043.10.1137.66.%d.%d.%d', i / 10, i / 5, i), "
                         "printf('1.2.826.0.1.3680043.10.1137.66.%d', i / 10), "
                         "printf('1.2.826.0.1.3680043.10.1137.66.%d.%d', i / 10, i / 5), printf('PID-%d', i / 10), "
                         "printf('Patient^Number %d', i / 10), 'CT', '20240101', i % 10 + 1, 1, "
                         "printf('/stored/1.2.826.0.1.3680043.10.1137.66.%d/%d/%d.dcm', i / 10, i / 5, i) FROM n;"),
              0)
        << index.errorMessage();
    // Starts clients curl processes in the background at once and waits for all of them. Each
    // prints its status and size on its own line.
    const auto serve = [&](const std::string& target, int clients) {
        SCOPED_TRACE(target);
        const uint64_t before = residentBytes();
        std::string command;
        for (int c = 0; c < clients; ++c) {
            command +=
                "curl -q -sS -o /dev/null -w '%{http_code} %{size_download}\\n' " + shellQuote(url(target)) + " & ";
        }
        const CommandResult result = runCommand(command + "wait");
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), clients) << result.output;
        // Walks the output line by line. Each line must be a 200 with more than 1 MiB of body, so
        // the listings really are large.
        for (size_t at = 0; at < result.output.size(); at = result.output.find('\n', at) + 1) {
            EXPECT_EQ(result.output.compare(at, 4, "200 "), 0) << result.output;
            EXPECT_GT(std::atol(result.output.c_str() + at + 4), 1L << 20) << result.output;
        }
        // The last piece is handed over as the client reads it: the memory goes back a moment later.
        constexpr uint64_t kAllowed = 64ULL << 20;
        // Polls up to 40 times at 50 ms, about 2 s in all, for resident memory to fall below 64
        // MiB over its starting value.
        for (int wait = 0; wait < 40 && residentBytes() >= before + kAllowed; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LT(residentBytes(), before + kAllowed) << "kept " << (residentBytes() - before) / 1048576 << " MiB";
    };
    // The single instances listing is followed by eight concurrent studies requests, then eight
    // concurrent study-page requests.
    serve("/api/instances", 1);
    serve("/api/studies", 8);
    serve("/studyList", 8);
}

// A blank or missing sopUID gives 400, and an unknown one gives 404 with the lookup detail.
// Deleting the stored file while its index row stays gives 500 with the stored path as detail.
TEST_F(ApiTest, DicomErrors) {
    expectJSON(curlGet(url("/api/dicom")), 400, {{"error", "sopUID required"}});
    expectJSON(curlGet(url("/api/dicom?sopUID=%20")), 400, {{"error", "sopUID required"}});
    expectJSON(curlGet(url("/api/dicom?sopUID=9.9.9")), 404,
               {{"error", "dicom lookup failed"}, {"detail", "instance not found"}});

    // A stored file removed behind the index.
    const std::string sop = paths_.begin()->first;
    const auto stored = ZuvIngestStore::shared().filePathForSOPUID(sop, nullptr);
    ASSERT_TRUE(stored);
    fs::remove(*stored);
    expectJSON(curlGet(url("/api/dicom?sopUID=" + sop)), 500, {{"error", "file read failed"}, {"detail", *stored}});
}

TEST_F(ApiTest, StoreFailuresAreServerErrorsWithTheStoreText) {
    // The expected detail is the message the store itself gives for the same failure, read just
    // before each request.
    breakIndex();
    Error error;
    ASSERT_FALSE(ZuvIngestStore::shared().fetchStudies(&error));
    ASSERT_FALSE(error.message.empty());
    const nlohmann::json dbFailed{{"error", "db query failed"}, {"detail", error.message}};
    expectJSON(curlGet(url("/api/studies")), 500, dbFailed);
    expectJSON(curlGet(url("/api/instances")), 500, dbFailed);

    Error seriesError;
    ASSERT_FALSE(ZuvIngestStore::shared().fetchSeriesForStudyUID(kStudyA, &seriesError));
    expectJSON(curlGet(url("/api/series?studyUID=" + kStudyA)), 500,
               {{"error", "db query failed"}, {"detail", seriesError.message}});

    Error lookupError;
    ASSERT_FALSE(ZuvIngestStore::shared().filePathForSOPUID("1.2", &lookupError));
    expectJSON(curlGet(url("/api/dicom?sopUID=1.2")), 500,
               {{"error", "dicom lookup failed"}, {"detail", lookupError.message}});
}

TEST_F(ApiTest, UnmatchedMethodsAndPathsGetTheServersAnswer) {
    // Wrong methods on known paths, GET on the upload route, POST to the upload route with a
    // trailing slash and unknown paths all get 501.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"-X", "POST", url("/api/studies")},
             {"-X", "DELETE", url("/api/series")},
             {url("/upload/dicom")},
             {"-X", "POST", url("/upload/dicom/")},
             {url("/api/nothing")},
         }) {
        SCOPED_TRACE(arguments.back());
        EXPECT_EQ(curlRequest(arguments).status, 501);
    }
}

}  // namespace
