/*
 * Renders the index page of a running web service in headless Chromium and checks what the page's
 * scripts put into the study table. A study whose patient name and ID hold HTML markup is uploaded
 * first, then the serialised DOM must show those values as escaped text, with the date
 * reformatted, the study UID and viewer link present and the study count shown.
 */
#include <gtest/gtest.h>

#include "WebServiceTestSupport.h"
#include "studystore/ZuvIngestStore.h"

void zuvTestSetUpBeforeThreads() { loadDicomDictionary(); }

namespace {

// Loads url in headless Chromium with a private profile and returns the DOM after the page's scripts
// had time to fetch and render.
std::string renderedDOM(const std::string& url, const std::string& profile) {
    // timeout bounds the browser at 90 s. The private profile folder keeps runs apart. The virtual
    // time budget lets the page's fetches and rendering run before --dump-dom prints the DOM.
    // Standard error is discarded, so the output is the DOM alone.
    const std::string command =
        "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
        "--disable-component-update --no-first-run --user-data-dir=" +
        shellQuote(profile) + " --virtual-time-budget=10000 --dump-dom " + shellQuote(url) + " 2>/dev/null";
    return runCommand(command).output;
}

// command -v succeeds only when chromium is found on PATH.
bool chromiumAvailable() { return runCommand("command -v chromium >/dev/null 2>&1").status == 0; }

TEST(IndexPageTest, UploadedStudyIsRenderedAsText) {
    // Without Chromium the test is skipped rather than failed.
    if (!chromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
    ScopedTemporaryFolder files;
    ScopedTemporaryFolder profile;
    TestDicomSpec spec;
    spec.studyUID = "1.2.826.0.1.3680043.10.1137.55.1";
    spec.seriesUID = spec.studyUID + ".1";
    spec.sopUID = spec.seriesUID + ".1";
    spec.patientID = "ID<b>7</b>";
    // Markup in the patient name and ID shows whether the page inserts values as text or as HTML.
    spec.patientName = "<img src=x onerror=document.title='owned'>^Jane";
    // A leap-day date, expected back as 2024/02/29.
    spec.studyDate = "20240229";
    const std::string path = files.path() + "/study.dcm";
    ASSERT_TRUE(writeTestDicom(path, spec));

    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    ASSERT_EQ(curlRequest({"-F", "file=@" + path, harness.baseURL() + "/upload/dicom"}).status, 200);

    const std::string dom = renderedDOM(harness.baseURL() + "/index.html", profile.path());
    ASSERT_NE(dom.find("<tbody id=\"studies\">"), std::string::npos) << dom;
    // The values arrive as text: escaped in the serialised DOM, never as elements.
    EXPECT_NE(dom.find("<td>&lt;img src=x onerror=document.title='owned'&gt;^Jane</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>ID&lt;b&gt;7&lt;/b&gt;</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>2024/02/29</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<code>" + spec.studyUID + "</code>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("viewer.html?study=" + spec.studyUID), std::string::npos) << dom;
    // No img element may appear anywhere, and the onerror handler must never have changed the
    // title.
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("owned</title>"), std::string::npos) << dom;
    // The page's count must reflect the single uploaded study.
    EXPECT_NE(dom.find("1 study"), std::string::npos) << dom;
}

}  // namespace
