/*
 * Checks how a store failure on each route becomes an HTTP status and a JSON error body. The
 * status comes from the route together with the error's code, and only for errors in the store's
 * own domain; anything else falls to 500. storeFailureResponse uses the same mapping and adds the
 * error text as "detail".
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/AppWebServerRoutes.h"
#include "server/StoreErrorStatus.h"
#include "support/RowName.h"

namespace {

struct StatusCase {
    const char* name;
    StoreErrorRoute route;
    long code;
    int status;
};

// A code maps only on the route it is listed for. For example, 1135 gives 400 on PatientID but 500
// on PatientName, and 1114 gives 404 on Dicom but 500 on Thumbnail.
const StatusCase kStatusCases[] = {
    {"SeriesUIDRequired", StoreErrorRoute::Series, 1093, 400},
    {"SeriesOther", StoreErrorRoute::Series, 1100, 500},
    {"DicomNotFound", StoreErrorRoute::Dicom, 1114, 404},
    {"DicomOther", StoreErrorRoute::Dicom, 1110, 500},
    {"TagsUIDRequired", StoreErrorRoute::StudyTags, 1115, 400},
    {"TagsStudyNotFound", StoreErrorRoute::StudyTags, 1119, 400},
    {"DeleteUIDRequired", StoreErrorRoute::DeleteStudy, 1120, 400},
    {"DeleteOther", StoreErrorRoute::DeleteStudy, 1121, 500},
    {"PatientIDCodes", StoreErrorRoute::PatientID, 1135, 400},
    {"PatientNameCodes", StoreErrorRoute::PatientName, 1149, 400},
    {"CodeOfAnotherRoute", StoreErrorRoute::PatientName, 1135, 500},
    {"ThumbnailUIDRequired", StoreErrorRoute::Thumbnail, 1158, 400},
    {"ThumbnailUnknownInstanceIs500", StoreErrorRoute::Thumbnail, 1114, 500},
};

class StoreErrorStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StoreErrorStatusTest, MapsStoreCode) {
    const StatusCase& c = GetParam();
    const Error error{"ZuvIngestStore", c.code, "text"};
    EXPECT_EQ(httpStatusForStoreError(c.route, &error), c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreErrorStatusTest, testing::ValuesIn(kStatusCases), RowName());

TEST(StoreErrorStatusFallbackTest, MissingErrorOrOtherDomainIs500) {
    EXPECT_EQ(httpStatusForStoreError(StoreErrorRoute::Dicom, nullptr), 500);
    // This has the same code as the Dicom not-found row, but in another domain, so the table is
    // not consulted and the answer is 500.
    const Error posix{"NSPOSIXErrorDomain", 1114, "x"};
    EXPECT_EQ(httpStatusForStoreError(StoreErrorRoute::Dicom, &posix), 500);
}

// ---- The JSON answer to a store failure: status from the table, the store's text as "detail"

struct FailureCase {
    const char* name;
    StoreErrorRoute route;
    // Held by value, so a default Error ({}) stands in a row for having no error. That gives
    // status 500 and no detail.
    Error error;
    int status;
    const char* body;
};

// "detail" is left out both when there is no error and when its text is empty. The status still
// follows the table, so the empty-text Series row keeps 400.
const FailureCase kFailureCases[] = {
    {"MappedCode",
     StoreErrorRoute::Dicom,
     {"ZuvIngestStore", 1114, "instance not found"},
     404,
     R"({"detail":"instance not found","error":"failed"})"},
    {"OtherCode",
     StoreErrorRoute::Studies,
     {"ZuvIngestStore", 1092, "sqlite step failed"},
     500,
     R"({"detail":"sqlite step failed","error":"failed"})"},
    {"OtherDomain",
     StoreErrorRoute::PatientID,
     {"NSPOSIXErrorDomain", 1135, "gone"},
     500,
     R"({"detail":"gone","error":"failed"})"},
    {"NoErrorHasNoDetail", StoreErrorRoute::Thumbnail, {}, 500, R"({"error":"failed"})"},
    {"EmptyTextHasNoDetail", StoreErrorRoute::Series, {"ZuvIngestStore", 1093, ""}, 400, R"({"error":"failed"})"},
};

class StoreFailureResponseTest : public testing::TestWithParam<FailureCase> {};

TEST_P(StoreFailureResponseTest, StatusAndDetail) {
    const FailureCase& c = GetParam();
    const auto response = storeFailureResponse(c.route, "failed", c.error);
    // ASSERT stops the test before the response is dereferenced if none was made.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), c.status);
    // Both sides are parsed, so key order and spacing in the body don't matter.
    EXPECT_EQ(nlohmann::json::parse(response->data()), nlohmann::json::parse(c.body));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreFailureResponseTest, testing::ValuesIn(kFailureCases), RowName());

}  // namespace
