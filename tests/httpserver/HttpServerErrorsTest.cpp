/*
 * Checks how body errors map to HTTP statuses and reasons: a status error keeps its code and text,
 * zlib data and buffer errors mean 400, and any other error, including zlib out of memory, means
 * 500.
 */
#include "httpserver/HttpServerErrors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(HttpServerErrorsTest, BodyErrorStatuses) {
    EXPECT_EQ(HttpServerStatusForBodyError(HttpServerStatusError(413, "big")), 413);
    EXPECT_EQ(HttpServerStatusForBodyError(HttpServerError("x")), 500);
    EXPECT_EQ(HttpServerStatusForBodyError(Error::posix(ENOSPC)), 500);
    // A zlib error whose code happens to be 415 still maps to 500, so the code of an error that is
    // not a status error is never read as a status.
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", 415, "x"}), 500);
    // A gzip body that does not decode is the client's fault; zlib out of memory is not.
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", -3, "data error"}), 400);
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", -5, "buffer error"}), 400);
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", -4, "insufficient memory"}), 500);
    EXPECT_EQ(HttpServerReasonForBodyError(Error{"ZlibErrorDomain", -3, "data error"}),
              "Request body is not valid gzip data (data error)");
    EXPECT_EQ(HttpServerReasonForBodyError(HttpServerStatusError(413, "big")), "big");
}

}  // namespace
