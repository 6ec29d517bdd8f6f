/*
 * Tests the /studyList HTML page. The fixture starts a server harness, collects log messages and
 * writes test DICOM files into a temporary folder, which uploadStudy posts to /upload/dicom.
 * tableBody cuts out the rows between the tbody tags. Tests check the empty row, HTML and percent
 * escaping of stored values, exact filtering by searchID, and the 500 page when the store cannot
 * be read. Several compare the served page byte for byte with studyListPageHTML applied to the
 * store's studies.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "WebServiceTestSupport.h"
#include "httpserver/HttpServerEscaping.h"
#include "server/StudyListPage.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

namespace {

namespace fs = std::filesystem;

// Takes the text between the first "<tbody>" and the first "</tbody>", and gives an empty string
// if either tag is missing. 7 is the length of "<tbody>": for "<tbody>x</tbody>", begin is 0, end
// is 8 and the result is substr(7, 1), "x".
std::string tableBody(const std::string& page) {
    const auto begin = page.find("<tbody>");
    const auto end = page.find("</tbody>");
    if (begin == std::string::npos || end == std::string::npos) return {};
    return page.substr(begin + 7, end - begin - 7);
}

// harness_ is declared last, so the server stops before the log collector and the temporary folder
// are destroyed.
class StudyListTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness_.started()); }

    // Series and SOP UIDs are built from sopUID, as is the file name, so each upload in a test
    // needs its own sopUID.
    void uploadStudy(const std::string& studyUID, const std::string& patientID, const std::string& patientName,
                     const std::string& sopUID) {
        TestDicomSpec spec;
        spec.studyUID = studyUID;
        spec.seriesUID = "1.2.826.0.1.3680043.10.1137.99." + sopUID;
        spec.sopUID = "1.2.826.0.1.3680043.10.1137.98." + sopUID;
        spec.patientID = patientID;
        spec.patientName = patientName;
        const std::string path = files_.path() + "/" + sopUID + ".dcm";
        ASSERT_TRUE(writeTestDicom(path, spec));
        // -F sends the file as multipart form data in a field named "file"; anything but 200 stops
        // the test.
        const HttpAnswer answer = curlRequest({"-F", "file=@" + path, harness_.baseURL() + "/upload/dicom"});
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    HttpAnswer page(const std::string& target) { return curlGet(harness_.baseURL() + target); }

    ScopedTemporaryFolder files_;
    LogMessageCollector log_;
    WebServiceHarness harness_;
};

TEST_F(StudyListTest, EmptyStoreShowsTheEmptyRow) {
    const HttpAnswer answer = page("/studyList");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "text/html; charset=utf-8");
    // One cell spanning all seven columns stands for an empty store.
    EXPECT_EQ(tableBody(answer.body), "<tr><td colspan=\"7\" class=\"no-results\">No studies found.</td></tr>");
    EXPECT_NE(answer.body.find("<p class=\"note\">all studies</p>"), std::string::npos);
    // The log line keeps the "?" even when the request had no query.
    EXPECT_TRUE(log_.contains("GET /studyList?"));
}

TEST_F(StudyListTest, HostileValuesRenderAsTextAndASafeLink) {
    // The study UID, patient ID and name carry a quote, an ampersand, a less-than sign and markup,
    // all of which must come out as text.
    uploadStudy("1.2'&<_x", "P&<'1", "O'Brien&<b>x</b>^Jane", "1");
    {
        // DCMTK drops spaces from the UIDs it writes, so this study's space goes into the file's bytes.
        TestDicomSpec spec;
        spec.studyUID = "1.3'&<_y";
        spec.seriesUID = "1.2.826.0.1.3680043.10.1137.99.2";
        spec.sopUID = "1.2.826.0.1.3680043.10.1137.98.2";
        spec.patientID = "P2";
        const std::string path = files_.path() + "/space.dcm";
        ASSERT_TRUE(writeTestDicom(path, spec));
        std::string bytes = readFile(path);
        const auto at = bytes.find("1.3'&<_y");
        ASSERT_NE(at, std::string::npos);
        // Offset 6 in "1.3'&<_y" is the underscore, so the stored UID becomes "1.3'&< y".
        bytes[at + 6] = ' ';
        writeFile(path, bytes);
        ASSERT_EQ(curlRequest({"-F", "file=@" + path, harness_.baseURL() + "/upload/dicom"}).status, 200);
    }
    // The links are checked against the UIDs the store actually kept, not the ones uploaded.
    const auto studies = ZuvIngestStore::shared().fetchStudies(nullptr);
    ASSERT_TRUE(studies);
    ASSERT_EQ(studies->size(), 2u);

    const HttpAnswer answer = page("/studyList");
    ASSERT_EQ(answer.status, 200);
    const std::string rows = tableBody(answer.body);
    for (const auto& study : *studies) {
        const std::string uid = study["studyUID"].get<std::string>();
        SCOPED_TRACE(uid);
        const std::string link = "/viewer.html?study=" + percentEncodeUnreserved(uid);
        EXPECT_NE(rows.find("<tr data-href=\"" + link + "\">"), std::string::npos) << rows;
        EXPECT_NE(rows.find("<a href=\"" + link + "\" target=\"_blank\""), std::string::npos) << rows;
    }
    // Only percent escapes stand for the UIDs' special characters, whatever the store kept of them.
    EXPECT_NE(rows.find("study=1.2%27%26%3C_x\""), std::string::npos) << rows;
    // The patient columns are HTML-escaped, with the quote written as &#39;.
    EXPECT_NE(rows.find("<td>P&amp;&lt;&#39;1</td><td>O&#39;Brien&amp;&lt;b&gt;x&lt;/b&gt;^Jane</td>"),
              std::string::npos)
        << rows;
    EXPECT_EQ(rows.find("<b>"), std::string::npos);
    // Between the tags of the table body there is no quote or angle bracket that came from a value.
    std::string withoutMarkup = rows;
    // Longer fragments come first, so that "\"><td>" is removed whole before "<td>" could split
    // it.
    for (const char* markup : {"\" target=\"_blank\" rel=\"noopener noreferrer\">Open</a>", "<tr data-href=\"",
                               "\"><td>", "<td>", "</td>", "<a href=\"", "</tr>"}) {
        // Erases every occurrence of the fragment, not only the first.
        for (std::size_t at; (at = withoutMarkup.find(markup)) != std::string::npos;) {
            withoutMarkup.erase(at, std::string(markup).size());
        }
    }
    // After the known markup is gone, any remaining quote or angle bracket would have come from a
    // stored value.
    EXPECT_EQ(withoutMarkup.find_first_of("<>\"'"), std::string::npos) << withoutMarkup;
}

// Two of the three studies belong to PAT-A.
TEST_F(StudyListTest, SearchIDKeepsOnePatientsStudies) {
    uploadStudy("1.2.826.0.1.3680043.10.1137.97.1", "PAT-A", "A^A", "11");
    uploadStudy("1.2.826.0.1.3680043.10.1137.97.2", "PAT-B", "B^B", "12");
    uploadStudy("1.2.826.0.1.3680043.10.1137.97.3", "PAT-A", "A^A", "13");

    const auto rowsFor = [&](const std::string& target) { return tableBody(page(target).body); };
    // The trailing-slash twin and a searchID padded with a space and a newline give the same rows,
    // so the value is trimmed.
    for (const char* target : {"/studyList?searchID=PAT-A", "/studyList/?searchID=%20PAT-A%0A"}) {
        SCOPED_TRACE(target);
        const std::string rows = rowsFor(target);
        // The closing quote pins the match to the end of the UID inside the link attribute.
        EXPECT_NE(rows.find("97.1\""), std::string::npos);
        EXPECT_EQ(rows.find("97.2\""), std::string::npos);
        EXPECT_NE(rows.find("97.3\""), std::string::npos);
    }
    const HttpAnswer answer = page("/studyList?searchID=PAT-A");
    EXPECT_NE(answer.body.find("<p class=\"note\">searchID: PAT-A</p>"), std::string::npos);
    EXPECT_TRUE(log_.contains("GET /studyList?searchID=PAT-A"));
    // Matching is exact and case-sensitive: neither "pat-a" nor the prefix "PAT" finds anything.
    EXPECT_EQ(rowsFor("/studyList?searchID=pat-a"),
              "<tr><td colspan=\"7\" class=\"no-results\">No studies found.</td></tr>");
    EXPECT_EQ(rowsFor("/studyList?searchID=PAT"),
              "<tr><td colspan=\"7\" class=\"no-results\">No studies found.</td></tr>");
    const std::string all = rowsFor("/studyList");
    EXPECT_NE(all.find("97.2\""), std::string::npos);
    // Byte for byte the page of the whole study listing, narrowed in memory.
    const auto studies = ZuvIngestStore::shared().fetchStudies(nullptr);
    ASSERT_TRUE(studies);
    EXPECT_EQ(page("/studyList").body, studyListPageHTML(*studies, ""));
    EXPECT_EQ(page("/studyList?searchID=PAT-A").body, studyListPageHTML(*studies, "PAT-A"));
    EXPECT_EQ(page("/studyList?searchID=nobody").body, studyListPageHTML(*studies, "nobody"));
    // The searchID is echoed in the note HTML-escaped.
    EXPECT_NE(page("/studyList?searchID=%3Cb%3E").body.find("searchID: &lt;b&gt;</p>"), std::string::npos);
}

// A non-empty folder stands where the database file should be, so fetching fails. The message from
// a direct fetch is the one the page must show, escaped.
TEST_F(StudyListTest, StoreFailureIsAnErrorPage) {
    const std::string database = harness_.dataRoot() + "/db/zuvarin.db";
    fs::create_directories(harness_.dataRoot() + "/db");
    fs::remove(database);
    fs::create_directories(database + "/x");
    Error error;
    ASSERT_FALSE(ZuvIngestStore::shared().fetchStudies(&error));
    const HttpAnswer answer = page("/studyList");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(answer.body, "<html><body><h1>Study List Error</h1><p>" + HttpServerHTMLEscapedString(error.message) +
                               "</p></body></html>");
}

}  // namespace
