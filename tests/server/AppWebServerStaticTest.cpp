/*
 * Checks how the web server answers requests for static files. The fixture builds a temporary
 * resources folder with an htdocs web root and points ZUVARIN_RESOURCES at it. Only then does
 * SetUp start the server harness. Parameterised tables list targets that must come back 200 with a
 * given content type and body, and targets that must come back as the same plain 404. They cover
 * percent escapes, symbolic links, folders and capital letters. Further tests check policy
 * headers, HEAD requests, files read anew on each request, an empty or missing favicon, and the
 * pages the build itself ships.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "WebServiceTestSupport.h"
#include "server/ResponseHeaders.h"
#include "server/WebRoot.h"
#include "support/RowName.h"

namespace {

namespace fs = std::filesystem;

// A file too large to be answered on the event loop: a worker reads it.
const std::string kLargeAsset(100 * 1024, 'L');

// A resources folder with a web root of known files, a favicon beside it and a secret outside it.
class StaticTest : public testing::Test {
protected:
    // resources_ is declared before resourcesFolder_, so its folder exists when the variable is
    // set from its path. The server only starts in SetUp, after every file and link below is in
    // place.
    StaticTest() : resourcesFolder_("ZUVARIN_RESOURCES", resources_.path()) {
        const std::string root = resources_.path() + "/htdocs";
        fs::create_directories(root + "/assets/sub");
        fs::create_directories(root + "/data");
        // Each page holds its own name in a paragraph: index.html holds "<p>index.html</p>", 17
        // bytes. The served table and the HEAD test expect exactly that.
        for (const char* page : {"index.html", "tag.html", "licenses.html", "viewer.html", "vr.html"}) {
            writeFile(root + "/" + page, std::string("<p>") + page + "</p>");
        }
        writeFile(root + "/assets/app.js", "console.log(1);");
        writeFile(root + "/assets/style.css", "body{}");
        // The space in this name is reached both as %20 and as %2520, which the served table
        // expects to decode twice to the same file.
        writeFile(root + "/assets/a b.js", "spaced");
        // The served table expects .htm to come back as application/octet-stream, not as an HTML
        // page.
        writeFile(root + "/assets/x.htm", "<p>htm</p>");
        writeFile(root + "/assets/x.map", "{}");
        writeFile(root + "/assets/sub/deep.txt", "deep");
        // Large enough that a worker, not the event loop, reads it.
        writeFile(root + "/assets/large.txt", kLargeAsset);
        writeFile(root + "/data/vr.json", "[]");
        // An empty asset is still served as 200 with an empty body, unlike an empty favicon.
        writeFile(root + "/data/empty.bin", "");
        // The favicon sits beside htdocs, not inside it, so it is still served after the web root
        // is removed.
        writeFile(resources_.path() + "/favicon.ico", "ICON");
        writeFile(resources_.path() + "/secret.txt", "SECRET");
        // A copy inside the root too. "/assets/%2E%2E/secret.txt" would reach this file, so it
        // must be refused for leaving the assets folder and not merely for leaving the web root.
        writeFile(root + "/secret.txt", "SECRET");
        // Symbolic links: one that stays in the web root, and some that lead out of it.
        fs::create_symlink("app.js", root + "/assets/alias.js");
        // An absolute link whose target is still inside the root, so it is served.
        fs::create_symlink(root + "/assets/sub/deep.txt", root + "/assets/absolute.txt");
        fs::create_symlink(resources_.path() + "/secret.txt", root + "/assets/outside.txt");
        // Resolves outside the resources folder entirely; "/data/link/passwd" must be refused.
        fs::create_symlink("/etc", root + "/data/link");
        // Relative to assets/sub this resolves to the web root itself, so
        // "/assets/sub/up/secret.txt" would land on htdocs/secret.txt, outside the assets folder.
        fs::create_symlink("../..", root + "/assets/sub/up");
    }

    // Starting the server here, after the constructor, makes it read the variable that now names
    // the temporary folder. A failed start aborts the test.
    void SetUp() override {
        harness_ = std::make_unique<WebServiceHarness>();
        ASSERT_TRUE(harness_->started());
    }

    std::string url(const std::string& target) const { return harness_->baseURL() + target; }

    ScopedTemporaryFolder resources_;
    // Set before the server starts and restored after it stopped: no server thread sees it change.
    ScopedEnvironmentVariable resourcesFolder_;
    // Declared last so it is destroyed first: the server stops before the folder is removed.
    std::unique_ptr<WebServiceHarness> harness_;
};

// name labels the test row; contentType and body are compared exactly with the answer.
struct ServedCase {
    const char* name;
    const char* target;
    const char* contentType;
    const char* body;
};

// Trailing-slash twins and a query string still reach the page. Capitals are accepted for
// index.html, while "/ASSETS/" is refused in the other table.
const ServedCase kServedCases[] = {
    {"Root", "/", "text/html; charset=utf-8", "<p>index.html</p>"},
    {"Index", "/index.html", "text/html; charset=utf-8", "<p>index.html</p>"},
    {"IndexTwin", "/index.html/", "text/html; charset=utf-8", "<p>index.html</p>"},
    {"IndexCapitals", "/INDEX.HTML", "text/html; charset=utf-8", "<p>index.html</p>"},
    {"Tag", "/tag.html", "text/html; charset=utf-8", "<p>tag.html</p>"},
    {"Licenses", "/licenses.html/", "text/html; charset=utf-8", "<p>licenses.html</p>"},
    {"Viewer", "/viewer.html?study=1.2", "text/html; charset=utf-8", "<p>viewer.html</p>"},
    {"Vr", "/vr.html", "text/html; charset=utf-8", "<p>vr.html</p>"},
    {"Favicon", "/favicon.ico", "image/x-icon", "ICON"},
    {"FaviconTwin", "/favicon.ico/", "image/x-icon", "ICON"},
    {"Script", "/assets/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
    {"Style", "/assets/style.css", "text/css; charset=utf-8", "body{}"},
    {"Nested", "/assets/sub/deep.txt", "text/plain; charset=utf-8", "deep"},
    {"Large", "/assets/large.txt", "text/plain; charset=utf-8", kLargeAsset.c_str()},
    {"Htm", "/assets/x.htm", "application/octet-stream", "<p>htm</p>"},
    {"Map", "/assets/x.map", "application/json; charset=utf-8", "{}"},
    {"EscapedSpace", "/assets/a%20b.js", "text/javascript; charset=utf-8", "spaced"},
    {"LinkInsideTheRoot", "/assets/alias.js", "text/javascript; charset=utf-8", "console.log(1);"},
    {"AbsoluteLinkInsideTheRoot", "/assets/absolute.txt", "text/plain; charset=utf-8", "deep"},
    {"DoublyEscapedSpace", "/assets/a%2520b.js", "text/javascript; charset=utf-8", "spaced"},
    {"Data", "/data/vr.json", "application/json; charset=utf-8", "[]"},
    {"EmptyData", "/data/empty.bin", "application/octet-stream", ""},
};

// Gives each row of kServedCases a freshly built folder and server from StaticTest.
class StaticServedTest : public StaticTest, public testing::WithParamInterface<ServedCase> {};

TEST_P(StaticServedTest, ServesFileWithItsContentType) {
    const HttpAnswer answer = curlGet(url(GetParam().target));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, GetParam().contentType);
    EXPECT_EQ(answer.body, GetParam().body);
}

// RowName() turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, StaticServedTest, testing::ValuesIn(kServedCases), RowName());

// Only the target matters: every refused row expects the same answer.
struct RefusedCase {
    const char* name;
    const char* target;
};

// Paths that must never leave the folder they name (each would reach a "secret.txt" or a system file).
const RefusedCase kRefusedCases[] = {
    {"EncodedDotDot", "/assets/%2E%2E/secret.txt"},
    {"EncodedDotDotTwice", "/assets/%2E%2E/%2E%2E/secret.txt"},
    {"DoublyEncodedDotDot", "/assets/%252E%252E/secret.txt"},
    {"DoublyEncodedSlash", "/assets/%252E%252E%252Fsecret.txt"},
    {"DoublyEncodedAbsolute", "/assets/%252Fetc%252Fpasswd"},
    {"EncodedAbsolute", "/assets/%2F%2Fetc%2Fpasswd"},
    {"AbsoluteAfterPrefix", "/assets//etc/passwd"},
    {"DataDotDot", "/data/..%2F..%2Fsecret.txt"},
    {"DotDotAtEnd", "/assets/sub/%2E%2E"},
    {"DoublyEncodedNul", "/assets/app.js%2500.txt"},
    {"CapitalPrefixNotStripped", "/ASSETS/app.js"},
    {"MissingFile", "/assets/missing.js"},
    {"Folder", "/assets/sub"},
    {"MalformedSecondEscape", "/assets/%25zz"},
    {"LinkOutOfTheRoot", "/assets/outside.txt"},
    {"LinkedFolderOutOfTheRoot", "/data/link/passwd"},
    {"LinkUpAndOut", "/assets/sub/up/secret.txt"},
};

class StaticRefusedTest : public StaticTest, public testing::WithParamInterface<RefusedCase> {};

// Every refusal looks the same as a missing file: same status, body and content type.
TEST_P(StaticRefusedTest, AnswersNotFound) {
    const HttpAnswer answer = curlGet(url(GetParam().target));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Not Found");
    EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(Cases, StaticRefusedTest, testing::ValuesIn(kRefusedCases), RowName());

// vr.html is swapped for a link to the outside secret. Both the route and
// bundledStaticFilePathForRequestPath must refuse it: the function gives an empty string for
// refused paths and a path for alias.js, whose link stays inside.
TEST_F(StaticTest, APageThatLinksOutOfTheRootIsNotFound) {
    const std::string page = resources_.path() + "/htdocs/vr.html";
    fs::remove(page);
    fs::create_symlink(resources_.path() + "/secret.txt", page);
    const HttpAnswer answer = curlGet(url("/vr.html"));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Not Found");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/vr.html"), "");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/data/link/passwd"), "");
    EXPECT_NE(bundledStaticFilePathForRequestPath("/assets/alias.js"), "");
}

// Every answer is to be taken as the type it says; pages may not be framed, run only their own
// scripts and send no referrer; scripts carry the policy for the workers they start.
TEST_F(StaticTest, PagesCarryTheirPolicyHeaders) {
    for (const char* target : {"/", "/index.html", "/tag.html", "/licenses.html", "/viewer.html", "/vr.html"}) {
        SCOPED_TRACE(target);
        const HttpAnswer answer = curlGet(url(target));
        ASSERT_EQ(answer.status, 200);
        // The header is searched with CRLF on both sides, so only a whole line with exactly this
        // value matches.
        EXPECT_NE(answer.headers.find("\r\nContent-Security-Policy: " + std::string(kContentSecurityPolicy) + "\r\n"),
                  std::string::npos)
            << answer.headers;
        EXPECT_NE(answer.headers.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
        EXPECT_NE(answer.headers.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
        EXPECT_NE(answer.headers.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
    // A script carries the policy too: a worker runs under the policy of its own script.
    const HttpAnswer script = curlGet(url("/assets/app.js"));
    EXPECT_NE(script.headers.find("\r\nContent-Security-Policy: " + std::string(kContentSecurityPolicy) + "\r\n"),
              std::string::npos)
        << script.headers;
    // Scripts get the content security policy but not the frame rule.
    EXPECT_EQ(script.headers.find("X-Frame-Options"), std::string::npos);
    // Even a 404 (missing.js) carries nosniff, while none of these answers carries the page
    // policies.
    for (const char* target : {"/assets/style.css", "/data/vr.json", "/favicon.ico", "/assets/missing.js"}) {
        SCOPED_TRACE(target);
        const HttpAnswer answer = curlGet(url(target));
        EXPECT_NE(answer.headers.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_EQ(answer.headers.find("Content-Security-Policy"), std::string::npos);
        EXPECT_EQ(answer.headers.find("X-Frame-Options"), std::string::npos);
    }
    // The policy's frame, script, style and object rules: inline code is never allowed, inline style
    // only as attributes.
    const std::string policy = kContentSecurityPolicy;
    for (const char* directive :
         {"frame-ancestors 'none'", "script-src 'self' 'wasm-unsafe-eval';", "style-src 'self';",
          "style-src-attr 'unsafe-inline';", "object-src 'none'", "base-uri 'none'"}) {
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    }
    // "style-src-attr '" is 16 characters, so the first "unsafe-inline" must be the one inside
    // style-src-attr. The next line proves it is also the only one.
    EXPECT_EQ(policy.find("unsafe-inline"), policy.find("style-src-attr 'unsafe-inline'") + 16);
    EXPECT_EQ(policy.rfind("unsafe-inline"), policy.find("unsafe-inline"));
    // The quoted form is searched, so "'wasm-unsafe-eval'" does not match, since no quote precedes
    // its "unsafe-eval".
    EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos);
}

// A raw %00 only has to fail in some way and leak nothing. The doubly escaped %2500 is in the
// refused table and must be an exact 404.
TEST_F(StaticTest, NulInThePathNeverServesAFile) {
    const HttpAnswer answer = curlGet(url("/assets/app.js%00.txt"));
    EXPECT_NE(answer.status, 200);
    EXPECT_EQ(answer.body.find("console"), std::string::npos);
}

// A bare prefix matches no route at all, and that answers 501 rather than 404.
TEST_F(StaticTest, PrefixAloneMatchesNoRoute) {
    EXPECT_EQ(curlGet(url("/assets/")).status, 501);
    EXPECT_EQ(curlGet(url("/data/")).status, 501);
}

TEST_F(StaticTest, HeadAnswersWithoutBody) {
    const HttpAnswer answer = curlRequest({"-I", url("/index.html")});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "text/html; charset=utf-8");
    // 17 is the length of "<p>index.html</p>", so HEAD reports the size the GET body would have.
    EXPECT_NE(answer.headers.find("Content-Length: 17\r\n"), std::string::npos) << answer.headers;
    // curl -I writes the head where the body would go; the page itself never arrives.
    EXPECT_EQ(answer.body.find("<p>"), std::string::npos) << answer.body;
}

// The rewrite after startup shows up in the next answer, so files are not cached. Removing the web
// root then turns every page, the root included, into a 404.
TEST_F(StaticTest, FilesAreReadAfreshAndAVanishedRootIsNotFound) {
    writeFile(resources_.path() + "/htdocs/tag.html", "changed");
    EXPECT_EQ(curlGet(url("/tag.html")).body, "changed");
    fs::remove_all(resources_.path() + "/htdocs");
    for (const char* target : {"/", "/tag.html", "/assets/app.js", "/data/vr.json"}) {
        SCOPED_TRACE(target);
        const HttpAnswer answer = curlGet(url(target));
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "Not Found");
    }
    // The favicon is not in the web root.
    EXPECT_EQ(curlGet(url("/favicon.ico")).status, 200);
}

// An empty favicon counts as missing, while an empty asset is served. Removing the favicon file
// gives the same 404.
TEST_F(StaticTest, EmptyFaviconIsNotFoundWhileAnEmptyAssetIsServed) {
    writeFile(resources_.path() + "/favicon.ico", "");
    EXPECT_EQ(curlGet(url("/favicon.ico")).status, 404);
    EXPECT_EQ(curlGet(url("/data/empty.bin")).status, 200);
    fs::remove(resources_.path() + "/favicon.ico");
    EXPECT_EQ(curlGet(url("/favicon.ico")).status, 404);
}

// The pages shipped with the application are served from the build's resources.
TEST(StaticShippedTest, ShippedPagesAndAssetsAreServed) {
    // No fixture is used here, so the resources folder is not overridden by this test.
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    for (const char* target :
         {"/", "/index.html", "/viewer.html", "/tag.html", "/vr.html", "/licenses.html", "/favicon.ico",
          "/assets/index.js", "/assets/style.css", "/assets/viewer.js", "/assets/tag.js", "/assets/vr.js",
          "/assets/decodeImageFrameWorker.js", "/assets/wasm/openjpegwasm_decode.wasm", "/data/vr.json",
          "/assets/study-list.css", "/assets/study-list.js"}) {
        SCOPED_TRACE(target);
        const HttpAnswer answer = curlGet(harness.baseURL() + target);
        EXPECT_EQ(answer.status, 200);
        EXPECT_FALSE(answer.body.empty());
    }
    // The shipped vr.json must parse as a JSON array, not only be non-empty.
    EXPECT_TRUE(nlohmann::json::parse(curlGet(harness.baseURL() + "/data/vr.json").body).is_array());
}

}  // namespace
