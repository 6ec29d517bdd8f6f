/*
 * Drives POST /upload/dicom end to end: curl, or a raw client socket, sends multipart bodies to a
 * WebServiceHarness server. The tests then check the JSON answer, the log lines, what ends up
 * under the data root's incoming and store folders, and that the private temporary folder empties
 * afterwards. Helpers build curl file parts, write test DICOM instances whose UIDs differ by a
 * suffix, and count regular files. One test re-runs this test binary as a child process with its
 * own TMPDIR, so that folder can be broken for the server. Another grows an instance past a
 * gibibyte to check that an upload streams through with bounded resident memory.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "WebServiceTestSupport.h"
#include "httpserver/ServerHarness.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"

namespace {

namespace fs = std::filesystem;

// curl arguments for one file part: field, local path and the file name the client reports.
std::vector<std::string> filePart(const std::string& path, const std::string& fileName) {
    // The ;filename= suffix overrides the name curl reports for the part. A local file such as
    // one.dcm can therefore be sent under a name like "dir/sub/x.dcm".
    return {"-F", "file=@" + path + ";filename=" + fileName};
}

// Parts are flattened in the order given, with the URL last, so the server receives the file parts
// in that order. The saved and failed lists in the answer follow this order.
HttpAnswer upload(const WebServiceHarness& harness, const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> arguments;
    for (const auto& part : parts) arguments.insert(arguments.end(), part.begin(), part.end());
    arguments.push_back(harness.baseURL() + "/upload/dicom");
    return curlRequest(arguments);
}

std::string writeInstance(const std::string& folder, const std::string& name, const std::string& suffix) {
    TestDicomSpec spec;
    spec.studyUID = "1.2.826.0.1.3680043.10.1137.77.1." + suffix;
    spec.seriesUID = spec.studyUID + ".1";
    spec.sopUID = spec.seriesUID + ".1";
    const std::string path = folder + "/" + name;
    EXPECT_TRUE(writeTestDicom(path, spec));
    return path;
}

// The error_code overloads make a missing or unreadable folder count as 0 instead of throwing.
// Iteration stops at the first error.
std::size_t filesUnder(const std::string& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) ++count;
    }
    return count;
}

// The number of files in the server's private temporary folder, after the connections have ended.
std::size_t temporaryFilesLeft() {
    // The server may remove its temporary files only after the answer has been sent.
    const std::string folder = privateTemporaryFolder();
    // The folder is polled up to 50 times at 100 ms intervals, about 5 seconds, before the count
    // is taken as final.
    for (int i = 0; i < 50 && filesUnder(folder) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return filesUnder(folder);
}

TEST(AppWebServerUploadTest, OneFileIsStoredAndAnsweredWithItsIngestResult) {
    ScopedTemporaryFolder files;
    const std::string path = writeInstance(files.path(), "one.dcm", "1");
    const std::string bytes = readFile(path);
    LogMessageCollector log;
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());

    const HttpAnswer answer = upload(harness, {filePart(path, "one.dcm")});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json");
    const nlohmann::json body = answer.json();
    // The answer has exactly five keys: ok, savedCount, failedCount, saved and failed.
    ASSERT_EQ(body.size(), 5u) << answer.body;
    EXPECT_EQ(body["ok"], 1);
    // ok is the integer 1, not the JSON value true.
    EXPECT_TRUE(body["ok"].is_number_integer());
    EXPECT_EQ(body["savedCount"], 1);
    EXPECT_EQ(body["failedCount"], 0);
    EXPECT_EQ(body["failed"], nlohmann::json::array());
    ASSERT_EQ(body["saved"].size(), 1u);
    const nlohmann::json& result = body["saved"][0];
    EXPECT_EQ(result["fileName"], "one.dcm");
    EXPECT_EQ(result["sopUID"], "1.2.826.0.1.3680043.10.1137.77.1.1.1.1");
    EXPECT_EQ(result["size"], bytes.size());
    // The stored copy must hold exactly the bytes that were sent.
    EXPECT_EQ(readFile(result["storedPath"].get<std::string>()), bytes);
    // The answer is the JSON text of exactly these values.
    EXPECT_EQ(answer.body, jsonString(body));

    EXPECT_TRUE(log.contains("POST /upload/dicom files=1"));
    EXPECT_TRUE(log.contains("Upload finished: saved=1 failed=0"));
    // The incoming copy went to the store: nothing is left in incoming.
    EXPECT_EQ(filesUnder(harness.dataRoot() + "/incoming"), 0u);
    EXPECT_EQ(temporaryFilesLeft(), 0u);
}

TEST(AppWebServerUploadTest, SeveralFilesAreIngestedInUploadOrder) {
    ScopedTemporaryFolder files;
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    std::vector<std::vector<std::string>> parts;
    // Suffixes 10 to 13 give four different SOP UIDs, so the store ends up holding four instances.
    for (int i = 0; i < 4; ++i) {
        const std::string name = "part" + std::to_string(i) + ".dcm";
        parts.push_back(filePart(writeInstance(files.path(), name, std::to_string(10 + i)), name));
    }
    const HttpAnswer answer = upload(harness, parts);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json body = answer.json();
    EXPECT_EQ(body["savedCount"], 4);
    ASSERT_EQ(body["saved"].size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(body["saved"][i]["fileName"], "part" + std::to_string(i) + ".dcm");
    Error error;
    // The store is the shared one the server ingested into, so its instance count reflects this
    // upload.
    const auto instances = ZuvIngestStore::shared().fetchInstances(&error);
    ASSERT_TRUE(instances);
    EXPECT_EQ(instances->size(), 4u);
}

TEST(AppWebServerUploadTest, FormWithoutFilePartsIsRefusedAndTouchesNothing) {
    LogMessageCollector log;
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    // These parts carry no filename, so curl sends them as plain form fields and the request holds
    // no file part.
    const HttpAnswer answer = curlRequest({"-F", "note=hello", "-F", "other=1", harness.baseURL() + "/upload/dicom"});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.json(),
              (nlohmann::json{{"error", "no files"}, {"detail", "multipart/form-data のファイルがありません"}}));
    EXPECT_EQ(answer.body, jsonString(answer.json()));
    EXPECT_TRUE(log.contains("POST /upload/dicom files=0"));
    EXPECT_TRUE(log.contains("Upload rejected: no files"));
    // The data root is not even created, so the refusal comes before any folder is made.
    EXPECT_FALSE(fs::exists(harness.dataRoot()));
}

// A body that is not a well-formed form never reaches the handler: the client is told why (400, plain
// text) and nothing is stored.
TEST(AppWebServerUploadTest, MalformedFormIsRefusedWithItsReasonAndStoresNothing) {
    LogMessageCollector log;
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    ScopedTemporaryFolder files;
    const std::string dicom = readFile(writeInstance(files.path(), "x.dcm", "42"));
    // The part header is followed by the whole instance, but the closing boundary never comes. The
    // same body is sent under two content types: one names boundary b and fails at the end of the
    // body, the other names no boundary at all.
    const std::string cut = "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"x.dcm\"\r\n\r\n" + dicom;
    writeFile(files.path() + "/cut.body", cut);
    const struct {
        const char* contentType;
        const char* reason;
    } rows[] = {
        {"multipart/form-data; boundary=b", "the body ends before its closing boundary"},
        {"application/dicom", "no boundary in the Content-Type"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.contentType);
        const HttpAnswer answer = curlRequest({"-H", std::string("Content-Type: ") + row.contentType, "--data-binary",
                                               "@" + files.path() + "/cut.body", harness.baseURL() + "/upload/dicom"});
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
        EXPECT_NE(answer.body.find(row.reason), std::string::npos) << answer.body;
    }
    // The handler logs "POST /upload/dicom" on entry, so its absence shows the request was refused
    // before the handler ran.
    EXPECT_FALSE(log.contains("POST /upload/dicom"));
    EXPECT_EQ(filesUnder(harness.dataRoot() + "/store"), 0u);
}

// name only labels the instantiated case; sent is the filename the client reports, and stored is
// the fileName the answer must give back.
struct NameCase {
    const char* name;
    std::string sent;
    std::string stored;
};

// Each slash, backslash, colon and control character becomes one underscore, so
// "x\x01y\tz\x7f.dcm" becomes "x_y_z_.dcm". Dots are kept, so "../" becomes ".._" with no
// separator left. Bytes that are not UTF-8, as in the Latin1 row, come back decoded as Latin-1,
// while valid UTF-8 is kept as sent.
const NameCase kNameCases[] = {
    {"Slashes", "dir/sub/x.dcm", "dir_sub_x.dcm"},
    {"Backslashes", "C:\\dicom\\x.dcm", "C__dicom_x.dcm"},
    {"Colon", "a/b:c", "a_b_c"},
    {"Traversal", "../../../outside.dcm", ".._.._.._outside.dcm"},
    {"ControlCharacters", "x\x01y\tz\x7f.dcm", "x_y_z_.dcm"},
    {"Unicode", "画像 1.dcm", "画像 1.dcm"},
    {"Latin1", "M\xfcller \xe9t\xe9.dcm", "Müller été.dcm"},
};

class UploadNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(UploadNameTest, NameIsSanitisedAndStaysInIncoming) {
    ScopedTemporaryFolder files;
    const std::string path = writeInstance(files.path(), "x.dcm", "20");
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const HttpAnswer answer = upload(harness, {filePart(path, GetParam().sent)});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json body = answer.json();
    ASSERT_EQ(body["saved"].size(), 1u);
    EXPECT_EQ(body["saved"][0]["fileName"], GetParam().stored);
    // Nothing was written outside the data root.
    EXPECT_EQ(filesUnder(harness.home()), filesUnder(harness.dataRoot()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadNameTest, testing::ValuesIn(kNameCases), RowName());

TEST(AppWebServerUploadTest, MixOfValidAndInvalidFilesIsAMultiStatus) {
    const std::string& fixtures = fixturesFolder();
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const HttpAnswer answer = upload(
        harness, {filePart(fixtures + "/mono8.dcm", "mono8.dcm"), filePart(fixtures + "/text.dcm", "text.dcm"),
                  filePart(fixtures + "/mono16.dcm", "mono16.dcm"), filePart(fixtures + "/empty.dcm", "empty.dcm")});
    // A mix of saved and failed files is answered with 207. Within each list, files keep their
    // upload order.
    ASSERT_EQ(answer.status, 207) << answer.body;
    const nlohmann::json body = answer.json();
    EXPECT_EQ(body["ok"], 0);
    EXPECT_TRUE(body["ok"].is_number_integer());
    EXPECT_EQ(body["savedCount"], 2);
    EXPECT_EQ(body["failedCount"], 2);
    ASSERT_EQ(body["saved"].size(), 2u);
    EXPECT_EQ(body["saved"][0]["fileName"], "mono8.dcm");
    EXPECT_EQ(body["saved"][1]["fileName"], "mono16.dcm");
    ASSERT_EQ(body["failed"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const nlohmann::json& failure = body["failed"][i];
        // Each failure holds exactly fileName and a non-empty error text.
        EXPECT_EQ(failure.size(), 2u) << failure;
        EXPECT_TRUE(failure["error"].is_string() && !failure["error"].get<std::string>().empty()) << failure;
    }
    EXPECT_EQ(body["failed"][0]["fileName"], "text.dcm");
    EXPECT_EQ(body["failed"][1]["fileName"], "empty.dcm");
    EXPECT_EQ(answer.body, jsonString(body));
}

TEST(AppWebServerUploadTest, EveryFileFailingIsStillAMultiStatus) {
    const std::string& fixtures = fixturesFolder();
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const HttpAnswer answer = upload(harness, {filePart(fixtures + "/text.dcm", "text.dcm")});
    // Even when nothing is saved, the answer is 207 with ok 0 and an empty saved list, not a
    // client error.
    EXPECT_EQ(answer.status, 207);
    EXPECT_EQ(answer.json()["ok"], 0);
    EXPECT_EQ(answer.json()["saved"], nlohmann::json::array());
}

TEST(AppWebServerUploadTest, TwoPartsWithTheSameNameAreBothStored) {
    ScopedTemporaryFolder files;
    const std::string first = writeInstance(files.path(), "a.dcm", "30");
    const std::string second = writeInstance(files.path(), "b.dcm", "31");
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const HttpAnswer answer = upload(harness, {filePart(first, "same.dcm"), filePart(second, "same.dcm")});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json body = answer.json();
    ASSERT_EQ(body["saved"].size(), 2u);
    EXPECT_EQ(body["saved"][0]["fileName"], "same.dcm");
    EXPECT_EQ(body["saved"][1]["fileName"], "same.dcm");
    // Both parts are kept even though they share a name, each under its own stored path.
    EXPECT_NE(body["saved"][0]["storedPath"], body["saved"][1]["storedPath"]);
    EXPECT_NE(body["saved"][0]["sopUID"], body["saved"][1]["sopUID"]);
}

// A refused file is set aside under incoming/failed with the name it had in incoming, so a person
// finds it by the name it was sent under.
TEST(AppWebServerUploadTest, RefusedFileIsSetAsideUnderItsIncomingName) {
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const HttpAnswer answer = upload(harness, {filePart(fixturesFolder() + "/text.dcm", "notes:1.txt")});
    ASSERT_EQ(answer.status, 207) << answer.body;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(harness.dataRoot() + "/incoming/failed")) {
        names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    // The pattern matches an uppercase version-4 UUID; the stored name is two of them and then the
    // sanitised sent name.
    const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
    // The sent name "notes:1.txt" is sanitised to "notes_1.txt", just as an incoming name would
    // be.
    EXPECT_TRUE(std::regex_match(names[0], std::regex(uuid + "_" + uuid + "_notes_1\\.txt"))) << names[0];
    EXPECT_EQ(readFile(harness.dataRoot() + "/incoming/failed/" + names[0]), readFile(fixturesFolder() + "/text.dcm"));
    // Only the set-aside copy remains anywhere under incoming.
    EXPECT_EQ(filesUnder(harness.dataRoot() + "/incoming"), 1u);  // only the one set aside
}

// A file part is written into incoming as it arrives, but appears there only once complete: a body
// cut short (or a server killed meanwhile) never leaves a cut file for the next start to ingest.
TEST(AppWebServerUploadTest, PartIsNamedInIncomingOnlyWhenComplete) {
    ScopedTemporaryFolder files;
    const std::string dicom = readFile(writeInstance(files.path(), "x.dcm", "60"));
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const std::string incoming = harness.dataRoot() + "/incoming";
    auto filesInIncoming = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) ++count;
        }
        return count;
    };
    const std::string complete =
        "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.dcm\"\r\n\r\n" + dicom + "\r\n";
    const std::string cut = "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.dcm\"\r\n\r\n" +
                            dicom.substr(0, dicom.size() / 2);
    // Content-Length declares more body than is ever sent, so the server keeps waiting for the
    // rest of the cut part.
    const std::string head = "POST /upload/dicom HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port()) +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(complete.size() + 2 * dicom.size()) + "\r\n\r\n";
    {
        harness::ClientSocket client = harness::connectTo(harness.port());
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(harness::sendAll(client.fd(), head + complete + cut + "--b\r\n"));
        // The complete part shows up; the one still arriving does not.
        for (int i = 0; i < 100 && filesInIncoming() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The extra 100 ms gives the cut part time to appear if it were going to.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(filesInIncoming(), 1u);
    }
    // The client went away: the request is dropped with its parts.
    for (int i = 0; i < 100 && filesInIncoming() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(filesInIncoming(), 0u);
    EXPECT_EQ(filesUnder(harness.dataRoot() + "/store"), 0u);
}

TEST(AppWebServerUploadTest, HomeThatCannotHoldTheDataRootIsAServerError) {
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    ScopedTemporaryFolder files;
    const std::string path = writeInstance(files.path(), "x.dcm", "40");
    // A plain file where the data root should be: the incoming folder cannot be made.
    fs::remove_all(harness.dataRoot());
    writeFile(harness.dataRoot(), "not a folder");
    const HttpAnswer answer = upload(harness, {filePart(path, "x.dcm")});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json(), (nlohmann::json{{"error", "upload dir unavailable"}}));
}

// Runs in a child process whose TMPDIR is a folder of its own, set before any thread starts: the folder
// is swapped for a plain file while the server runs, so no temporary file can be made there.
TEST(AppWebServerUploadChild, TemporaryFolderThatCannotBeWritten) {
    // This variable is set only by the parent test below, so a normal run skips this test.
    const char* folder = std::getenv("ZUV_UPLOAD_TMPDIR_CHILD");
    if (!folder) GTEST_SKIP() << "runs only as a child process";
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    // Beside the temporary folder, so the file stays where curl reads it.
    const std::string path = writeInstance(fs::path(folder).parent_path().string(), "x.dcm", "41");
    const std::string moved = std::string(folder) + ".moved";
    // The real folder is kept under another name and a plain file takes its place, so creating a
    // temporary file there fails with "Not a directory".
    fs::rename(folder, moved);
    writeFile(folder, "not a folder");
    ScopedLogCapture log;
    // curl answers on standard output: no temporary file of the test's is needed meanwhile.
    const CommandResult result = runCommand("curl -q -sS --max-time 60 -w '\\n%{http_code}' -F " +
                                            shellQuote("file=@" + path + ";filename=x.dcm") + " " +
                                            shellQuote(harness.baseURL() + "/upload/dicom"));
    // The folder is restored before any assertion, so a failing ASSERT cannot return early and
    // leave it broken.
    fs::remove(folder);
    fs::rename(moved, folder);
    // The answer is split at the last newline: the JSON body before it, the status code after it.
    const std::size_t newline = result.output.rfind('\n');
    ASSERT_NE(newline, std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(newline + 1), "500");
    // With exceptions off, invalid JSON parses to a discarded value, which never equals the
    // expected object.
    EXPECT_EQ(nlohmann::json::parse(result.output.substr(0, newline), nullptr, false),
              (nlohmann::json{{"error", "upload storage failed"}, {"detail", "Not a directory"}}));
    EXPECT_TRUE(log.contains("[Upload] temporary file could not be written: Not a directory"));
    EXPECT_EQ(filesUnder(harness.dataRoot() + "/store"), 0u);
}

TEST(AppWebServerUploadTest, TemporaryFolderThatCannotBeWrittenIsAnsweredWithTheReason) {
    ScopedTemporaryFolder base;
    const std::string folder = base.path() + "/tmp";
    fs::create_directories(folder);
    // The sharding variables are removed so the child runs its one test whatever shard the parent
    // was in. The marker and TMPDIR are set for the child alone, and /proc/self/exe runs this same
    // test binary. Standard error is merged so its text shows up if the test fails.
    const CommandResult child =
        runCommand("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ZUV_UPLOAD_TMPDIR_CHILD=" + shellQuote(folder) +
                   " TMPDIR=" + shellQuote(folder) + " " + shellQuote(fs::read_symlink("/proc/self/exe")) +
                   " --gtest_filter=AppWebServerUploadChild.* 2>&1");
    EXPECT_EQ(child.status, 0) << child.output;
    // Googletest does not count a skipped test as passed, so this line also shows that the child
    // did not skip.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// Reads a value in kB from /proc/self/status ("VmHWM", "VmRSS").
long processStatusKilobytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test, and atol skips the leading spaces and stops at "
        // kB". A line such as "VmHWM:   123456 kB" gives 123456.
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    // -1 means that the field was not found.
    return -1;
}

// Appends a private OB element of `size` zero bytes (a sparse hole) to a DICOM file in Explicit VR
// Little Endian, so the file stays valid DICOM while growing to any size.
void appendLargePrivateElement(const std::string& path, std::uint32_t size) {
    // The length is written low byte first from size, so 1 << 30 is stored as 0x00, 0x00, 0x00,
    // 0x40.
    const unsigned char header[] = {0xE1,
                                    0x7F,
                                    0x01,
                                    0x10,
                                    'O',
                                    'B',
                                    0,
                                    0,
                                    static_cast<unsigned char>(size),
                                    static_cast<unsigned char>(size >> 8),
                                    static_cast<unsigned char>(size >> 16),
                                    static_cast<unsigned char>(size >> 24)};
    {
        // The inner scope closes the stream, so the header is flushed before the file size is
        // read.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    // Extending with truncate adds size zero bytes without writing them, which gives the element
    // its full length as a hole.
    const off_t length = static_cast<off_t>(fs::file_size(path)) + size;
    ASSERT_EQ(::truncate(path.c_str(), length), 0);
}

TEST(AppWebServerUploadTest, OneGibibytePartStreamsThroughWithBoundedMemory) {
    ScopedTemporaryFolder files;
    const std::string path = writeInstance(files.path(), "big.dcm", "50");
    // The element holds 1 GiB of data, so the upload is far larger than the memory limit checked
    // below.
    appendLargePrivateElement(path, 1u << 30);
    const std::uintmax_t size = fs::file_size(path);
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());

    const HttpAnswer answer = upload(harness, {filePart(path, "big.dcm")});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json body = answer.json();
    ASSERT_EQ(body["saved"].size(), 1u);
    // The size in the answer and the size on disk must both equal the whole grown file.
    EXPECT_EQ(body["saved"][0]["size"], size);
    EXPECT_EQ(fs::file_size(body["saved"][0]["storedPath"].get<std::string>()), size);

    if (kResidentMemoryIsMeaningful) {
        const long peakKilobytes = processStatusKilobytes("VmHWM");
        EXPECT_GT(peakKilobytes, 0);
        // The process's peak resident memory must stay under 200 MiB, well below the 1 GiB part,
        // so the part cannot have been held in memory whole.
        EXPECT_LT(peakKilobytes, 200 * 1024) << "peak resident memory " << peakKilobytes << " kB";
    }
    EXPECT_EQ(temporaryFilesLeft(), 0u);
    EXPECT_EQ(filesUnder(harness.dataRoot() + "/incoming"), 0u);
}

}  // namespace
