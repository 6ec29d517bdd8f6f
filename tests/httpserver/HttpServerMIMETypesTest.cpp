/*
 * Checks the file extension to MIME type lookup: matching ignores case, an empty or unknown
 * extension gives "application/octet-stream", a caller's override map wins, and a system table
 * adds more types.
 */
#include "httpserver/HttpServerMIMETypes.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

TEST(HttpServerMIMETypesTest, MIMETypes) {
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("CSS"), "text/css");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension(""), "application/octet-stream");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("html"), "text/html");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("js"), "text/javascript");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("dcm"), "application/dicom");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("no-such-extension"), "application/octet-stream");
    const HttpServerMIMETypeOverrides overrides{{"json", "text/plain"}};
    // The override key "json" is also matched against "JSON" without regard to case.
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("JSON", &overrides), "text/plain");
    // Extensions only the system table knows (media-types' /etc/mime.types).
    if (!readFile("/etc/mime.types").empty()) {
        EXPECT_EQ(HttpServerMIMETypeForFileExtension("mp4"), "video/mp4");
    }
}

}  // namespace
