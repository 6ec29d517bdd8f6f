/*
 * Checks how the web root and named bundled folders are found under the resources folder named by
 * ZUVARIN_RESOURCES. It also checks how a relative path is joined under a directory and how a
 * request path maps to a file to serve. An htdocs folder is preferred as the root; without one,
 * the resources folder is the root only while it holds index.html.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "server/WebRoot.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Points the resources folder at a fresh folder for one test.
class ScopedResources {
public:
    const std::string& path() const { return folder_.path(); }

private:
    // Declared before variable_, so the folder exists when its path sets the variable. Members are
    // destroyed in reverse order, so the variable is restored before the folder goes.
    ScopedTemporaryFolder folder_;
    ScopedEnvironmentVariable variable_{"ZUVARIN_RESOURCES", folder_.path()};
};

TEST(WebRootTest, HtdocsFolderIsTheRoot) {
    ScopedResources resources;
    fs::create_directories(resources.path() + "/htdocs/assets");
    EXPECT_EQ(staticRootPath(), resources.path() + "/htdocs");
    EXPECT_EQ(bundledDirectoryNamed("htdocs"), resources.path() + "/htdocs");
    EXPECT_EQ(bundledDirectoryNamed("assets"), resources.path() + "/htdocs/assets");
    // A name with no matching folder gives an empty string, not an error.
    EXPECT_EQ(bundledDirectoryNamed("data"), "");
}

TEST(WebRootTest, ResourceFolderWithIndexIsTheRootAndDisappearsWithIt) {
    ScopedResources resources;
    EXPECT_EQ(staticRootPath(), "");
    writeFile(resources.path() + "/index.html", "<p>x</p>");
    fs::create_directories(resources.path() + "/assets");
    EXPECT_EQ(staticRootPath(), resources.path());
    EXPECT_EQ(bundledDirectoryNamed("assets"), resources.path() + "/assets");
    // The root is looked up again on each call, so deleting index.html drops it at once, along
    // with every folder found through it.
    fs::remove(resources.path() + "/index.html");
    EXPECT_EQ(staticRootPath(), "");
    EXPECT_EQ(bundledDirectoryNamed("assets"), "");
}

TEST(WebRootTest, NamedFolderFallsBackToResourcesBesideTheRoot) {
    ScopedResources resources;
    fs::create_directories(resources.path() + "/htdocs");
    fs::create_directories(resources.path() + "/data");
    // data sits beside htdocs rather than inside it, yet it is still found.
    EXPECT_EQ(bundledDirectoryNamed("data"), resources.path() + "/data");
}

struct JoinCase {
    const char* name;
    std::string relative;
    const char* expected;  // nullptr: refused
};

// Any ".." segment is refused wherever it stands, while dots inside a name are kept. Leading
// slashes are stripped rather than making the path absolute. A NUL byte, or nothing left after
// stripping, gives no path.
const JoinCase kJoinCases[] = {
    {"Plain", "a/b.js", "/root/a/b.js"},
    {"LeadingSlashesStripped", "//etc/passwd", "/root/etc/passwd"},
    {"DotDotSegment", "../x", nullptr},
    {"DotDotInside", "a/../../x", nullptr},
    {"DotDotAlone", "..", nullptr},
    {"TrailingDotDot", "x/..", nullptr},
    {"DotsInName", "a..b/..c", "/root/a..b/..c"},
    {"Nul", std::string("a\0.js", 5), nullptr},
    {"Empty", "", nullptr},
    {"OnlySlashes", "///", nullptr},
};

class PathUnderDirectoryTest : public testing::TestWithParam<JoinCase> {};

TEST_P(PathUnderDirectoryTest, JoinsOrRefuses) {
    const auto joined = pathUnderDirectory("/root/", GetParam().relative);
    if (GetParam().expected == nullptr) {
        // gtest builds the message only on failure, which here means joined holds a value, so the
        // dereference is reached only then.
        EXPECT_FALSE(joined) << *joined;
    } else {
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PathUnderDirectoryTest, testing::ValuesIn(kJoinCases), RowName());

TEST(WebRootTest, StaticFileForRequestPath) {
    ScopedResources resources;
    const std::string root = resources.path() + "/htdocs";
    fs::create_directories(root + "/assets");
    fs::create_directories(root + "/docs");
    writeFile(root + "/index.html", "i");
    writeFile(root + "/assets/a b.js", "a");
    writeFile(root + "/docs/index.html", "d");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/"), root + "/index.html");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/assets/a%20b.js"), root + "/assets/a b.js");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/docs"), root + "/docs/index.html");
    // An unknown path without an extension falls back to the root index.html. A missing .js file,
    // or a missing name under /assets, gives "" instead.
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/some/route"), root + "/index.html");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/missing.js"), "");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/assets/missing"), "");
    // Escapes are decoded before the check, so an encoded ".." or slash is refused like a plain
    // one.
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/assets/%2E%2E/index.html"), "");
    EXPECT_EQ(bundledStaticFilePathForRequestPath("/assets/%2Fetc%2Fpasswd"), "");
}

}  // namespace
