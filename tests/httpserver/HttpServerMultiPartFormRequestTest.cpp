/*
 * Tests a streaming multipart/form-data request parser. It must give the same arguments and files
 * however the body is split across writes, and it must reject bad boundaries and malformed bodies
 * with 400 and over-cap input with 413. File parts stream into temporary files that disappear with
 * their owners, or into a folder named by a placement once each part is complete. The `parse`
 * helper drives a request through performOpen, repeated performWriteData and performClose, then
 * copies its arguments and files into comparable records that most tests assert on. Each test's
 * TearDown calls removePrivateTemporaryFolder so leftover files cannot skew the next test's entry
 * counts.
 */
#include "httpserver/HttpServerMultiPartFormRequest.h"

#include <dirent.h>
#include <unistd.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerText.h"
#include "platform/FileSystem.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// One parsed part, comparable across runs: kind, control name, type, file name and content.
struct PartRecord {
    // Either "argument" or "file", as set by `parse`.
    std::string kind;
    std::string controlName;
    std::string contentType;
    std::string fileName;
    std::string content;
    // The defaulted equality lets EXPECT_EQ compare whole vectors of parts and whole ParseRecords.
    bool operator==(const PartRecord&) const = default;
};

// gtest prints records on failure; content is shown only as a byte count so binary or megabyte
// contents do not flood the output.
std::ostream& operator<<(std::ostream& out, const PartRecord& part) {
    return out << part.kind << " " << part.controlName << " (" << part.contentType << ") '" << part.fileName << "' "
               << part.content.size() << " bytes";
}

// How far a request got: `written` is meaningful only when `opened`, and `closed` is attempted
// only when every write succeeded.
struct ParseRecord {
    bool opened = false;
    bool written = false;
    bool closed = false;
    std::vector<PartRecord> arguments;
    std::vector<PartRecord> files;
    bool operator==(const ParseRecord&) const = default;
};

// Content-Type and Content-Length come from the caller; tests that write by hand pass lengths such
// as 0 or 10 that differ from what they then write.
std::shared_ptr<HttpServerMultiPartFormRequest> makeRequest(const std::string& contentType, size_t length) {
    HttpServerHeaders headers{{"Content-Type", contentType}, {"Content-Length", std::to_string(length)}};
    auto url = HttpServerURL::fromTarget("/upload");
    return HttpServerRequest::make<HttpServerMultiPartFormRequest>("POST", *url, headers, "/upload",
                                                                   HttpServerArguments());
}

// Feeds the body in the given chunk sizes (the last size repeats) and records the outcome.
ParseRecord parse(const std::string& body, const std::vector<size_t>& chunks,
                  const std::string& contentType = "multipart/form-data; boundary=XyZ",
                  std::shared_ptr<HttpServerMultiPartFormRequest>* keep = nullptr) {
    // On any early return the record stays all false with no parts.
    ParseRecord record;
    auto request = makeRequest(contentType, body.size());
    if (!request) return record;
    Error error;
    record.opened = request->performOpen(&error);
    if (!record.opened) return record;
    // Set before the loop so an empty body, which makes no writes, still counts as written and
    // goes on to performClose.
    record.written = true;
    size_t offset = 0;
    size_t index = 0;
    while (offset < body.size()) {
        // With no sizes the whole body goes in one write; otherwise index is clamped so the last
        // size repeats, e.g. 10 bytes with {3, 10} writes 3 then 7, and with {1} ten single bytes.
        // max(1, …) keeps a zero size from looping forever.
        const size_t size =
            std::max<size_t>(1, chunks.empty() ? body.size() : chunks[std::min(index, chunks.size() - 1)]);
        ++index;
        // The final chunk is cut short to the bytes that remain.
        const size_t take = std::min(size, body.size() - offset);
        if (!request->performWriteData(std::string_view(body).substr(offset, take), &error)) {
            record.written = false;
            break;
        }
        offset += take;
    }
    if (record.written) record.closed = request->performClose(&error);
    // Parts are collected even after a failure, so failing table rows also check what the request
    // exposes.
    for (const auto& argument : request->arguments()) {
        record.arguments.push_back(
            {"argument", argument->controlName(), argument->contentType(), "", argument->data()});
    }
    for (const auto& file : request->files()) {
        record.files.push_back(
            {"file", file->controlName(), file->contentType(), file->fileName(), readFile(file->temporaryPath())});
    }
    // Hands the request out so a test can inspect it; otherwise it dies on return and takes its
    // temporary files with it.
    if (keep) *keep = request;
    return record;
}

// Builds one part: delimiter line, header lines, blank line, content, then the CRLF that precedes
// the next delimiter, e.g. part("H", "c") gives "--XyZ\r\nH\r\n\r\nc\r\n".
std::string part(const std::string& headers, const std::string& content, const std::string& boundary = "XyZ") {
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

std::string closing(const std::string& boundary = "XyZ") { return "--" + boundary + "--\r\n"; }

// Counts entries other than "." and "..", and gives 0 when the folder cannot be opened.
size_t entriesIn(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") ++count;
        }
        ::closedir(dir);
    }
    return count;
}

class MultiPartTest : public ::testing::Test {
protected:
    void TearDown() override { removePrivateTemporaryFolder(); }
};

// ---- one table of bodies, each checked whole, at every 2-way split and in 1-byte chunks

struct BodyCase {
    // Row label; PrintTo uses it as the printed parameter.
    const char* name;
    std::string body;
    // True when every write and the close succeed, as checked against `written && closed`.
    bool succeeds;
    std::vector<PartRecord> arguments;
    std::vector<PartRecord> files;
};

std::vector<BodyCase> bodyCases() {
    // Both "--XyZ" lookalikes must stay content: the first follows a CRLF but continues with other
    // text, and the second has a space after the dashes.
    const std::string fileContent = "line one\r\n--XyZnot a boundary\r\n-- XyZ\r\nend";
    // Expected values show a default type of text/plain, type and subtype lowercased while
    // parameters keep their case, nested file parts taking the outer control name, and failing
    // rows exposing no parts.
    return {
        {"ArgumentAndFile",
         part("Content-Disposition: form-data; name=\"a\"", "hello") +
             part("Content-Disposition: form-data; name=\"f\"; filename=\"x.dcm\"\r\nContent-Type: Application/DICOM",
                  std::string("\x00\x01binary\r\n", 10)) +
             closing(),
         true,
         {{"argument", "a", "text/plain", "", "hello"}},
         {{"file", "f", "application/dicom", "x.dcm", std::string("\x00\x01binary\r\n", 10)}}},
        {"PreambleAndEpilogueDropped",
         "preamble --XyZ text\r\n" + part("Content-Disposition: form-data; name=\"a\"", "1") + closing() +
             "epilogue --XyZ\r\n",
         true,
         {{"argument", "a", "text/plain", "", "1"}},
         {}},
        {"BoundaryTextInsideContentIsContent",
         part("Content-Disposition: form-data; name=\"f\"; filename=\"m.eml\"", fileContent) + closing(),
         true,
         {},
         {{"file", "f", "text/plain", "m.eml", fileContent}}},
        {"TransportPaddingAfterDelimiter",
         "--XyZ  \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--",
         true,
         {{"argument", "a", "text/plain", "", "v"}},
         {}},
        {"CloseDelimiterWithoutFinalCRLF",
         part("Content-Disposition: form-data; name=\"a\"", "v") + "--XyZ--",
         true,
         {{"argument", "a", "text/plain", "", "v"}},
         {}},
        {"EmptyContents",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e\"\r\n\r\n--XyZ--\r\n",
         true,
         {{"argument", "a", "text/plain", "", ""}},
         {{"file", "f", "text/plain", "e", ""}}},
        {"EmptyQuotedFileNameIsArgument",
         part("Content-Disposition: form-data; name=\"a\"; filename=\"\"", "x") + closing(),
         true,
         {{"argument", "a", "text/plain", "", "x"}},
         {}},
        {"FileNameBeforeNameAndHeaderCase",
         part("content-disposition: Form-Data; filename=\"a.txt\"; name=\"f\"\r\nCONTENT-TYPE: text/plain; "
              "charset=UTF-8",
              "t") +
             closing(),
         true,
         {},
         {{"file", "f", "text/plain; charset=UTF-8", "a.txt", "t"}}},
        {"SameControlNameTwice",
         part("Content-Disposition: form-data; name=\"a\"", "1") +
             part("Content-Disposition: form-data; name=\"a\"", "2") + closing(),
         true,
         {{"argument", "a", "text/plain", "", "1"}, {"argument", "a", "text/plain", "", "2"}},
         {}},
        {"NestedMixedGivesOuterName",
         part("Content-Disposition: form-data; name=\"files\"\r\nContent-Type: multipart/mixed; boundary=In",
              part("Content-Disposition: file; filename=\"1.txt\"", "one", "In") +
                  part("Content-Disposition: file; filename=\"2.txt\"", "two", "In") + closing("In")) +
             part("Content-Disposition: form-data; name=\"after\"", "z") + closing(),
         true,
         {{"argument", "after", "text/plain", "", "z"}},
         {{"file", "files", "text/plain", "1.txt", "one"}, {"file", "files", "text/plain", "2.txt", "two"}}},
        {"TopLevelFileDispositionFails",
         part("Content-Disposition: file; filename=\"x\"", "x") + closing(),
         false,
         {},
         {}},
        {"PartWithoutHeadersFails", "--XyZ\r\n\r\nx\r\n--XyZ--\r\n", false, {}, {}},
        {"MissingCloseDelimiterFails", part("Content-Disposition: form-data; name=\"a\"", "v"), false, {}, {}},
        // Headers that are not UTF-8 are read as Latin-1.
        {"HeadersNotUTF8AreLatin1",
         part("Content-Disposition: form-data; name=\"\xff\"", "v") +
             part("Content-Disposition: form-data; name=\"f\"; filename=\"M\xfcller.dcm\"", "d") + closing(),
         true,
         {{"argument", "\xc3\xbf", "text/plain", "", "v"}},
         {{"file", "f", "text/plain", "M\xc3\xbcller.dcm", "d"}}},
        {"OnlyCloseDelimiter", "--XyZ--\r\n", true, {}, {}},
    };
}

// Prints only the row name rather than the whole body when gtest names or reports a case.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class MultiPartBodyTest : public MultiPartTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(MultiPartBodyTest, SameResultForEveryChunking) {
    const BodyCase& c = GetParam();
    // The unsplit parse is the reference every other chunking must match exactly.
    const ParseRecord whole = parse(c.body, {});
    EXPECT_TRUE(whole.opened);
    EXPECT_EQ(whole.written && whole.closed, c.succeeds);
    EXPECT_EQ(whole.arguments, c.arguments);
    EXPECT_EQ(whole.files, c.files);
    // Tries every two-write split from 1 to size-1, so each delimiter, header and CRLF is cut at
    // every position once.
    for (size_t split = 1; split < c.body.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        // ASSERT stops at the first bad split so one bug does not report hundreds of failures.
        ASSERT_EQ(parse(c.body, {split, c.body.size()}), whole);
    }
    // One-byte writes make every multi-byte token span several writes; three-byte writes cut
    // tokens at yet other offsets.
    EXPECT_EQ(parse(c.body, {1}), whole);
    EXPECT_EQ(parse(c.body, {3}), whole);
}

INSTANTIATE_TEST_SUITE_P(Bodies, MultiPartBodyTest, ::testing::ValuesIn(bodyCases()), RowName());

// ---- opening

TEST_F(MultiPartTest, OpenNeedsABoundaryParameter) {
    // No parameter, an empty one, an empty quoted one, and a quoted one with non-ASCII bytes must
    // all fail at open.
    for (const char* type : {"multipart/form-data", "multipart/form-data; boundary=",
                             "multipart/form-data; boundary=\"\"", "multipart/form-data; boundary=\"caf\xc3\xa9\""}) {
        SCOPED_TRACE(type);
        auto request = makeRequest(type, 10);
        Error error;
        EXPECT_FALSE(request->performOpen(&error));
        EXPECT_EQ(error.domain, "HttpServerErrorDomain");
        EXPECT_EQ(error.code, 400);  // the status the connection answers
        // rfind with position 0 only matches at the start, so this checks the message prefix.
        EXPECT_EQ(error.message.rfind("Failed starting to parse multipart form data: ", 0), 0u) << error.message;
    }
    // Only the parameter matters, not the type before it; the boundary keeps its case.
    const std::string body = part("Content-Disposition: form-data; name=\"a\"", "v", "AbC") + closing("AbC");
    EXPECT_TRUE(parse(body, {}, "text/plain; boundary=AbC").closed);
    // With a differently cased boundary no delimiter is found, the body reads as preamble and
    // close fails.
    EXPECT_FALSE(parse(body, {}, "multipart/form-data; boundary=abc").closed);
}

TEST_F(MultiPartTest, UnquotedBoundaryEndsAtSemicolon) {
    const std::string body = part("Content-Disposition: form-data; name=\"a\"", "v", "b1") + closing("b1");
    // The semicolon ends the unquoted value, so the boundary is "b1" and not "b1;charset=utf-8".
    EXPECT_TRUE(parse(body, {}, "multipart/form-data; boundary=b1;charset=utf-8").closed);
}

TEST_F(MultiPartTest, ErrorsNameTheStep) {
    auto request = makeRequest("multipart/form-data; boundary=XyZ", 10);
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    // The header block has no Content-Disposition, so the write fails as soon as the blank line
    // ends it.
    EXPECT_FALSE(request->performWriteData("--XyZ\r\nContent-Type: text/plain\r\n\r\n", &error));
    EXPECT_EQ(error.message, "Failed continuing to parse multipart form data: a part has no form-data name");
    EXPECT_EQ(error.code, 400);
    // Close still fails after a failed write, with a message naming the finishing step.
    EXPECT_FALSE(request->performClose(&error));
    EXPECT_EQ(error.message,
              "Failed finishing to parse multipart form data: the body ends before its closing boundary");
    EXPECT_EQ(error.code, 400);
}

TEST_F(MultiPartTest, CapsAreAnswered413AndSayWhich) {
    auto request = makeRequest("multipart/form-data; boundary=XyZ", 10);
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    EXPECT_FALSE(request->performWriteData(
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(1024 * 1024 + 100, 'a'), &error));
    EXPECT_EQ(error.code, 413);
    EXPECT_EQ(error.message, "Failed continuing to parse multipart form data: a form field larger than 1048576 bytes");
    // Later writes keep the first reason.
    EXPECT_FALSE(request->performWriteData("\r\n--XyZ--", &error));
    EXPECT_EQ(error.code, 413);
}

// ---- caps

TEST_F(MultiPartTest, ArgumentOverItsCapFails) {
    const std::string big(1024 * 1024 + 1, 'a');
    // One byte over 1 MiB fails while exactly 1 MiB passes, both fed in 64 KiB writes.
    const auto record = parse(part("Content-Disposition: form-data; name=\"a\"", big) + closing(), {65536});
    EXPECT_FALSE(record.written);
    const std::string fits(1024 * 1024, 'a');
    EXPECT_TRUE(parse(part("Content-Disposition: form-data; name=\"a\"", fits) + closing(), {65536}).closed);
}

TEST_F(MultiPartTest, AllArgumentsOverTheirCapFail) {
    std::string body;
    for (int i = 0; i < 9; ++i)
        body += part("Content-Disposition: form-data; name=\"a\"", std::string(1000 * 1000, 'x'));
    body += closing();
    EXPECT_FALSE(parse(body, {1 << 20}).written);
}

TEST_F(MultiPartTest, HeaderBlockOverItsCapFails) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(17 * 1024, 'p') +
        "\r\n\r\nv\r\n" + closing();
    // About 17 KiB of headers in one block fails even in 4 KiB writes.
    EXPECT_FALSE(parse(body, {4096}).written);
    // A header block that never ends fails once it is over the cap, not at the end of the body.
    auto request = makeRequest("multipart/form-data; boundary=XyZ", 1 << 20);
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    ASSERT_TRUE(request->performWriteData("--XyZ\r\nX: ", &error));
    // The header block opened by the previous write never reaches a blank line.
    EXPECT_FALSE(request->performWriteData(std::string(20 * 1024, 'h'), &error));
}

TEST_F(MultiPartTest, ManySmallPartsInOneBlockDoNotRecurse) {
    std::string body;
    // Each part is delimiter, one header, blank line and empty content; the next delimiter's CRLF
    // closes it.
    for (int i = 0; i < 20000; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n\r\n";
    body += closing();
    const auto record = parse(body, {});
    EXPECT_TRUE(record.closed);
    EXPECT_EQ(record.arguments.size(), 20000u);
}

TEST_F(MultiPartTest, PartCountCap) {
    std::string body;
    // Eleven empty parts against a limit of ten, set before opening.
    for (int i = 0; i < 11; ++i) body += part("Content-Disposition: form-data; name=\"p\"", "");
    body += closing();
    auto request = makeRequest("multipart/form-data; boundary=XyZ", body.size());
    HttpServerMultiPartLimits limits;
    limits.maxParts = 10;
    request->setLimits(limits);
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    EXPECT_FALSE(request->performWriteData(body, &error));
}

TEST_F(MultiPartTest, NestingDepthCap) {
    // Eight levels (the form and seven nested mixed parts) parse; nine fail.
    auto nested = [](int levels) {
        std::string inner = part("Content-Disposition: file; filename=\"deep\"", "d", "B" + std::to_string(levels)) +
                            closing("B" + std::to_string(levels));
        for (int level = levels - 1; level >= 1; --level) {
            const std::string boundary = "B" + std::to_string(level);
            const std::string disposition = level == 1 ? "form-data; name=\"n\"" : "file";
            inner = part("Content-Disposition: " + disposition + "\r\nContent-Type: multipart/mixed; boundary=B" +
                             std::to_string(level + 1),
                         inner, boundary) +
                    closing(boundary);
        }
        return inner;
    };
    // The file gets the control name "n" from the outermost form-data part, as in the nested-mixed
    // table row.
    const auto eight = parse(nested(8), {}, "multipart/form-data; boundary=B1");
    EXPECT_TRUE(eight.closed);
    ASSERT_EQ(eight.files.size(), 1u);
    EXPECT_EQ(eight.files[0].controlName, "n");
    EXPECT_FALSE(parse(nested(9), {}, "multipart/form-data; boundary=B1").written);
}

// ---- streaming and temporary files

TEST_F(MultiPartTest, FilePartsStreamWithBoundedMemory) {
    auto request = makeRequest("multipart/form-data; boundary=XyZ", 0);
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    ASSERT_TRUE(request->performWriteData(
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n", &error));
    // 64 writes of 256 KiB; the first byte varies so each write differs.
    std::string chunk(256 * 1024, 'z');
    for (int i = 0; i < 64; ++i) {  // 16 MiB
        chunk[0] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(request->performWriteData(chunk, &error));
    }
    ASSERT_TRUE(request->performWriteData("\r\n--XyZ--\r\n", &error));
    ASSERT_TRUE(request->performClose(&error));
    ASSERT_EQ(request->files().size(), 1u);
    struct stat status {};
    ASSERT_EQ(::stat(request->files()[0]->temporaryPath().c_str(), &status), 0);
    // The size equals the content exactly, so the CRLF before the delimiter never reaches the
    // file.
    EXPECT_EQ(status.st_size, 64 * 256 * 1024);
    // Files in the private temporary folder get 0644; placed files get 0600, as checked later.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(MultiPartTest, ParserHoldsOnlyADelimiterLineOfFileContent) {
    HttpServerMultiPartArguments arguments;
    HttpServerMultiPartFiles files;
    // Uses the stream parser directly with default limits, outside any request.
    HttpServerMultiPartContext context{arguments, files, {}};
    auto parser = HttpServerMIMEStreamParser::make("XyZ", std::nullopt, context);
    ASSERT_TRUE(parser->appendBytes("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\n"));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(parser->appendBytes(std::string(10000, 'q')));
        // Only a possible partial delimiter stays buffered: "\r\n--XyZ" is 2 + 5 = 7 bytes, so
        // each 10000-byte write of plain content is flushed down to at most 7.
        EXPECT_LE(parser->bufferedByteCount(), std::string("--XyZ").size() + 2);
    }
}

TEST_F(MultiPartTest, TemporaryFilesGoAwayWithTheirOwners) {
    const std::string body = part("Content-Disposition: form-data; name=\"f\"; filename=\"1\"", "one") +
                             part("Content-Disposition: form-data; name=\"g\"; filename=\"2\"", "two") + closing();
    std::shared_ptr<HttpServerMultiPartFormRequest> request;
    ASSERT_TRUE(parse(body, {}, "multipart/form-data; boundary=XyZ", &request).closed);
    const std::string folder = privateTemporaryFolder();
    // Each file part has its own file in the private temporary folder.
    EXPECT_EQ(entriesIn(folder), 2u);
    auto kept = request->firstFileForControlName("g");
    ASSERT_TRUE(kept);
    request.reset();
    // Releasing the request deletes the file of "f"; "g" is still held here.
    EXPECT_EQ(entriesIn(folder), 1u);  // the part someone still holds keeps its file
    const std::string path = kept->temporaryPath();
    kept.reset();
    EXPECT_EQ(entriesIn(folder), 0u);
    // Once the last holder is gone the file is gone from disk too.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(MultiPartTest, BodyCutInsideAFilePartLeavesNoFile) {
    {
        auto request = makeRequest("multipart/form-data; boundary=XyZ", 100);
        Error error;
        ASSERT_TRUE(request->performOpen(&error));
        ASSERT_TRUE(request->performWriteData(
            "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nabc", &error));
        // The partial part already has a temporary file while it is being written.
        EXPECT_EQ(entriesIn(privateTemporaryFolder()), 1u);
        EXPECT_FALSE(request->performClose(&error));
    }
    // The failed request going out of scope removes the partial file.
    EXPECT_EQ(entriesIn(privateTemporaryFolder()), 0u);
}

TEST_F(MultiPartTest, MoveToKeepsTheContent) {
    ScopedTemporaryFolder destination;
    std::shared_ptr<HttpServerMultiPartFormRequest> request;
    ASSERT_TRUE(parse(part("Content-Disposition: form-data; name=\"f\"; filename=\"a.dcm\"", "payload") + closing(), {},
                      "multipart/form-data; boundary=XyZ", &request)
                    .closed);
    auto file = request->files().at(0);
    const std::string target = destination.path() + "/kept.dcm";
    Error error;
    ASSERT_TRUE(file->moveTo(target, &error)) << error.message;
    // The part no longer names a path, so releasing it leaves the moved file in place.
    EXPECT_EQ(file->temporaryPath(), "");
    request.reset();
    file.reset();
    EXPECT_EQ(readFile(target), "payload");
    Error missing;
    auto other = parse(part("Content-Disposition: form-data; name=\"f\"; filename=\"b\"", "x") + closing(), {},
                       "multipart/form-data; boundary=XyZ", &request);
    // A move into a directory that does not exist fails with a POSIX-domain error.
    EXPECT_FALSE(request->files().at(0)->moveTo(destination.path() + "/no/such/dir/x", &missing));
    EXPECT_EQ(missing.domain, "NSPOSIXErrorDomain");
    // After the failed move the part still owns its temporary file.
    EXPECT_NE(::access(request->files().at(0)->temporaryPath().c_str(), F_OK), -1);  // still owned
}

// ---- file parts written in a folder the route names

// A placement into folder that names each file "<position>-<fileName>".
HttpServerFilePartPlacement placementIn(const std::string& folder) {
    // Positions count file parts from 1: in the tests the first file part "a.dcm" becomes
    // "1-a.dcm" and the third "3-a.dcm", even when an argument comes first.
    return {[folder] { return folder; },
            [](const std::string& fileName, size_t position) { return std::to_string(position) + "-" + fileName; }};
}

// Feeds bytes to a request opened with placement; false when a step fails.
bool feed(HttpServerMultiPartFormRequest& request, std::string_view bytes) {
    Error error;
    return request.performWriteData(bytes, &error);
}

std::string contentThrough(int fd) {
    std::string content(4096, '\0');
    // pread from offset 0, so the descriptor's current file position does not matter; reads up to
    // 4096 bytes and yields "" on error or an empty file.
    const ssize_t n = ::pread(fd, content.data(), content.size(), 0);
    content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return content;
}

TEST_F(MultiPartTest, PlacedPartsAppearInTheirFolderOnlyWhenComplete) {
    ScopedTemporaryFolder folder;
    // Pre-takes the name the third file part would get, so that part must fall back to another
    // name.
    writeFile(folder.path() + "/3-a.dcm", "taken");
    auto request = makeRequest("multipart/form-data; boundary=XyZ", 0);
    request->setFilePartPlacement(placementIn(folder.path()));
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    ASSERT_TRUE(
        feed(*request, part("Content-Disposition: form-data; name=\"note\"", "hi") +
                           "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.dcm\"\r\n\r\nfirst "));
    EXPECT_EQ(entriesIn(folder.path()), 1u);  // only the file that was there: a part still arriving has no name
    ASSERT_TRUE(feed(*request,
                     "half\r\n" + part("Content-Disposition: form-data; name=\"f\"; filename=\"sub/b\"", "second") +
                         part("Content-Disposition: form-data; name=\"f\"; filename=\"a.dcm\"", "third") + closing()));
    ASSERT_TRUE(request->performClose(&error));

    const auto& files = request->files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]->temporaryPath(), folder.path() + "/1-a.dcm");
    // A name that is not one path component, and one that is taken, become random ones.
    for (size_t i : {1u, 2u}) {
        const std::string name = fs::path(files[i]->temporaryPath()).filename().string();
        EXPECT_EQ(fs::path(files[i]->temporaryPath()).parent_path(), folder.path());
        // Parts 1 ("sub/b") and 2 (name taken) both get 36-character names in the same folder.
        EXPECT_EQ(name.size(), 36u) << name;
    }
    const char* contents[] = {"first half", "second", "third"};
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readFile(files[i]->temporaryPath()), contents[i]);
        struct stat status {};
        ASSERT_EQ(::stat(files[i]->temporaryPath().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // Still open, and readable through the descriptor that wrote it.
        ASSERT_GE(files[i]->descriptor(), 0);
        EXPECT_EQ(contentThrough(files[i]->descriptor()), contents[i]);
    }
    EXPECT_EQ(readFile(folder.path() + "/3-a.dcm"), "taken");
    // Placed parts are written straight into the named folder and leave nothing in the private
    // temporary folder.
    EXPECT_EQ(entriesIn(privateTemporaryFolder()), 0u);

    // A file handed over stays when the request goes; the others go with it.
    HttpServerTemporaryFile taken = files[0]->takeFile();
    EXPECT_EQ(files[0]->temporaryPath(), "");
    EXPECT_EQ(taken.path(), folder.path() + "/1-a.dcm");
    request.reset();
    // The taken file and the pre-existing "3-a.dcm" remain; the two still owned by parts were
    // deleted with the request.
    EXPECT_EQ(entriesIn(folder.path()), 2u);
    taken.release();
    // After release the file is still on disk.
    EXPECT_EQ(readFile(folder.path() + "/1-a.dcm"), "first half");
}

TEST_F(MultiPartTest, BodyCutInsidePlacedPartLeavesNothingInTheFolder) {
    ScopedTemporaryFolder folder;
    {
        auto request = makeRequest("multipart/form-data; boundary=XyZ", 1000);
        request->setFilePartPlacement(placementIn(folder.path()));
        Error error;
        ASSERT_TRUE(request->performOpen(&error));
        ASSERT_TRUE(feed(*request, part("Content-Disposition: form-data; name=\"f\"; filename=\"whole\"", "w") +
                                       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"cut\"\r\n\r\n" +
                                       std::string(300000, 'c')));
        // The first, complete part already has its name in the folder; the cut part has none yet.
        EXPECT_EQ(entriesIn(folder.path()), 1u);  // the complete part; the cut one was never named
        EXPECT_FALSE(request->performClose(&error));
    }
    // When the failed request goes, the complete placed file is removed too.
    EXPECT_EQ(entriesIn(folder.path()), 0u);
}

TEST_F(MultiPartTest, PlacementThatCannotBeUsedFallsBackToTheTemporaryFolder) {
    ScopedTemporaryFolder folder;
    const std::string missing = folder.path() + "/missing";
    // An empty folder name and a folder that does not exist must both fall back.
    for (const std::string& where : {std::string(), missing}) {
        SCOPED_TRACE(where);
        std::shared_ptr<HttpServerMultiPartFormRequest> request = makeRequest("multipart/form-data; boundary=XyZ", 0);
        request->setFilePartPlacement(placementIn(where));
        Error error;
        ASSERT_TRUE(request->performOpen(&error));
        ASSERT_TRUE(
            feed(*request, part("Content-Disposition: form-data; name=\"f\"; filename=\"x\"", "x") + closing()));
        ASSERT_TRUE(request->performClose(&error));
        ASSERT_EQ(request->files().size(), 1u);
        EXPECT_EQ(fs::path(request->files()[0]->temporaryPath()).parent_path(), privateTemporaryFolder());
        EXPECT_EQ(readFile(request->files()[0]->temporaryPath()), "x");
        // Fallback files in the temporary folder keep no open descriptor.
        EXPECT_EQ(request->files()[0]->descriptor(), -1);
    }
    // The fallback does not create the missing folder.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(MultiPartTest, OnlyTheFirstPlacedPartsKeepTheirDescriptors) {
    ScopedTemporaryFolder folder;
    auto request = makeRequest("multipart/form-data; boundary=XyZ", 0);
    HttpServerMultiPartLimits limits;
    // Only two placed parts may keep their descriptors open.
    limits.maxOpenFileParts = 2;
    request->setLimits(limits);
    request->setFilePartPlacement(placementIn(folder.path()));
    std::string body;
    for (int i = 1; i <= 3; ++i) {
        body += part("Content-Disposition: form-data; name=\"f\"; filename=\"" + std::to_string(i) + "\"", "c");
    }
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    ASSERT_TRUE(feed(*request, body + closing()));
    ASSERT_TRUE(request->performClose(&error));
    ASSERT_EQ(request->files().size(), 3u);
    EXPECT_GE(request->files()[0]->descriptor(), 0);
    EXPECT_GE(request->files()[1]->descriptor(), 0);
    // The third part is still written under its placed name, just without an open descriptor.
    EXPECT_EQ(request->files()[2]->descriptor(), -1);
    EXPECT_EQ(readFile(folder.path() + "/3-3"), "c");
}

TEST_F(MultiPartTest, ArgumentTextAndLookups) {
    std::shared_ptr<HttpServerMultiPartFormRequest> request;
    const std::string body =
        part("Content-Disposition: form-data; name=\"t\"", "caf\xc3\xa9") +
        part("Content-Disposition: form-data; name=\"l\"\r\nContent-Type: text/plain; charset=iso-8859-1", "\xe9") +
        part("Content-Disposition: form-data; name=\"b\"\r\nContent-Type: application/octet-stream", "x") +
        part("Content-Disposition: form-data; name=\"t\"", "second") + closing();
    ASSERT_TRUE(parse(body, {}, "multipart/form-data; boundary=XyZ", &request).closed);
    // UTF-8 text comes back unchanged when no charset is given.
    EXPECT_EQ(request->firstArgumentForControlName("t")->string(), "caf\xc3\xa9");
    // Content declared as iso-8859-1 is converted, so the single byte becomes two UTF-8 bytes.
    EXPECT_EQ(request->firstArgumentForControlName("l")->string(), "\xc3\xa9");
    // A non-text type has no string value.
    EXPECT_FALSE(request->firstArgumentForControlName("b")->string().has_value());
    // Control-name lookup is case-sensitive, and argument and file lookups are separate.
    EXPECT_EQ(request->firstArgumentForControlName("T"), nullptr);
    EXPECT_EQ(request->firstFileForControlName("t"), nullptr);
    EXPECT_EQ(request->firstArgumentForControlName("b")->description(),
              "<HttpServerMultiPartArgument | 'application/octet-stream' | 1 bytes>");
    const std::string text = request->description();
    // The request description puts each argument after a blank line as "name (type)" followed by
    // its text.
    EXPECT_NE(text.find("\n\nt (text/plain)\ncaf\xc3\xa9"), std::string::npos) << text;
}

}  // namespace
