/*
 * Checks the MD5 hex helper against known digests and shows that printf-style arguments are
 * formatted before hashing.
 */
#include "httpserver/HttpServerDigest.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpServerDigestTest, MD5HexDigest) {
    EXPECT_EQ(HttpServerMD5HexDigest("%s", ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(HttpServerMD5HexDigest("%s:%s:%s", "user", "realm", "pass"), HttpServerMD5HexDigest("user:realm:pass"));
    EXPECT_EQ(HttpServerMD5HexDigest("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
