// The study operations of the JSON API: attribute dump, deletion, patient identity edits and
// thumbnails.

#include <cctype>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerDataRequest.h"
#include "platform/Text.h"
#include "server/AppWebServerRoutes.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

namespace {

// Size asked of the store when "maxPixel" is absent or not positive, and the smallest size passed on.
constexpr long kDefaultThumbnailSize = 240;
// thumbnailHandler raises any smaller size to this one: maxPixel=10 asks the store for 64.
constexpr long kSmallestThumbnailSize = 64;

// What differs between the two patient edits.
struct PatientEditRoute {
    // The body key read for the new value, which is also the key named when that value is missing.
    const char* field;
    const char* requiredMessage;
    const char* failureMessage;
    // Decides, together with the store's error, the status of a failed edit through
    // storeFailureResponse.
    StoreErrorRoute errorRoute;
    // The store method that applies the edit. It is called on the shared store with the UID, the
    // value, the result object to fill and the error.
    bool (ZuvIngestStore::*edit)(const std::string&, const std::string&, nlohmann::json*, Error*);
};

const PatientEditRoute kPatientIDRoute{"patientID", "patientID required", "update patientID failed",
                                       StoreErrorRoute::PatientID, &ZuvIngestStore::updateStudyPatientIDWithUID};
const PatientEditRoute kPatientNameRoute{"patientName", "patientName required", "update patientName failed",
                                         StoreErrorRoute::PatientName, &ZuvIngestStore::updateStudyPatientNameWithUID};

// A string member of a JSON object, trimmed; "" when absent or not a string.
std::string bodyString(const nlohmann::json& body, const char* key) {
    // A whitespace-only string trims to "", so it is rejected as if it were absent.
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return trimWhitespaceAndNewlines(it->get_ref<const std::string&>());
}

std::shared_ptr<HttpServerResponse> updatePatientAttribute(const PatientEditRoute& route,
                                                           HttpServerDataRequest& request) {
    postRequestLogLine("PATCH", request, false);
    // Anything but a JSON object (another content type, malformed or too deeply nested JSON, an array)
    // counts as an object without keys.
    static const nlohmann::json kEmptyObject = nlohmann::json::object();
    const nlohmann::json* parsed = request.jsonObject();
    // The fallback object makes every missing key read as "", so malformed bodies end in the 400
    // answers below rather than in an exception.
    const nlohmann::json& body = (parsed && parsed->is_object()) ? *parsed : kEmptyObject;

    const std::string uid = bodyString(body, "studyUID");
    const std::string value = bodyString(body, route.field);
    // The study UID is checked first, so a body lacking both keys is answered with "studyUID
    // required".
    if (uid.empty()) return jsonErrorResponse(400, "studyUID required", std::nullopt);
    if (value.empty()) return jsonErrorResponse(400, route.requiredMessage, std::nullopt);

    nlohmann::json result = nlohmann::json::object();
    Error error;
    // Whatever the store writes into result is sent back under "result" next to "ok":true.
    if (!(ZuvIngestStore::shared().*route.edit)(uid, value, &result, &error)) {
        return storeFailureResponse(route.errorRoute, route.failureMessage, error);
    }
    return jsonSuccessResponse({{"result", std::move(result)}});
}

}  // namespace

long thumbnailMaxPixelParameter(std::string_view text) {
    // The leading decimal integer with an optional sign; digits beyond the 64-bit range saturate, and
    // the result never exceeds the largest 32-bit size the store takes.
    std::size_t at = 0;
    bool negative = false;
    // Only a single leading sign is taken. "+" alone leaves no digits, so the magnitude is 0 and
    // the size becomes the default.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::int64_t magnitude = 0;
    bool saturated = false;
    // Parsing stops at the first non-digit: "12px" gives 12, and "abc" gives 0 and then 240.
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const int digit = text[at] - '0';
        // This is equivalent to testing magnitude*10+digit > INT64_MAX without overflowing. Once
        // the result is saturated, the remaining digits are still consumed but are not added.
        if (magnitude > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            saturated = true;
        } else if (!saturated) {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (saturated) magnitude = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = negative ? -magnitude : magnitude;
    // Zero and negative values fall back to the default: "-5" and "0" both give 240.
    if (value < 1) value = kDefaultThumbnailSize;
    // Twenty nines saturate to INT64_MAX and are then cut down here to 2147483647.
    if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
    return static_cast<long>(value);
}

std::shared_ptr<HttpServerResponse> studyTagsHandler(HttpServerRequest& request) {
    postRequestLogLine("GET", request, true);
    const std::string uid = queryParameter(queryParameters(request), "studyUID");
    if (uid.empty()) return jsonErrorResponse(400, "studyUID required", std::nullopt);

    ZuvIngestStore& store = ZuvIngestStore::shared();
    Error error;
    // The study's record from the study list (read for that study alone), or its UID when unknown.
    std::optional<std::vector<StudySummary>> studies = store.listStudies(uid, &error);
    if (!studies) return storeFailureResponse(StoreErrorRoute::Studies, "db query failed", error);
    // The study list is filtered to this UID. When no study matches, only the UID is returned as
    // the study, and the tag fetch still runs.
    nlohmann::json study = studies->empty() ? nlohmann::json{{"studyUID", uid}} : studySummaryJSON(studies->front());

    // The same error object is reused. This is reached only after listStudies succeeded.
    std::optional<nlohmann::json> tags = store.fetchTagsForStudyUID(uid, &error);
    if (!tags) return storeFailureResponse(StoreErrorRoute::StudyTags, "dicom tag fetch failed", error);
    return jsonSuccessResponse({{"study", std::move(study)}, {"tags", std::move(*tags)}});
}

std::shared_ptr<HttpServerResponse> deleteStudyHandler(HttpServerRequest& request) {
    const std::string uid = queryParameter(queryParameters(request), "studyUID");
    postRequestLogLine("DELETE", request, true);
    if (uid.empty()) return jsonErrorResponse(400, "studyUID required", std::nullopt);

    nlohmann::json result = nlohmann::json::object();
    Error error;
    // The store fills result with what the deletion did, and it is answered under "result".
    if (!ZuvIngestStore::shared().deleteStudyWithUID(uid, &result, &error)) {
        return storeFailureResponse(StoreErrorRoute::DeleteStudy, "delete study failed", error);
    }
    return jsonSuccessResponse({{"result", std::move(result)}});
}

std::shared_ptr<HttpServerResponse> updatePatientIDHandler(HttpServerDataRequest& request) {
    return updatePatientAttribute(kPatientIDRoute, request);
}

std::shared_ptr<HttpServerResponse> updatePatientNameHandler(HttpServerDataRequest& request) {
    return updatePatientAttribute(kPatientNameRoute, request);
}

std::shared_ptr<HttpServerResponse> thumbnailHandler(HttpServerRequest& request) {
    postRequestLogLine("GET", request, true);
    const HttpServerArguments parameters = queryParameters(request);
    const std::string sop = queryParameter(parameters, "sopUID");
    // The size is parsed before the sopUID check, but it is used only when that check passes.
    const long requested = thumbnailMaxPixelParameter(queryParameter(parameters, "maxPixel"));
    if (sop.empty()) return jsonErrorResponse(400, "sopUID required", std::nullopt);
    // An absent maxPixel yields 240, which passes unchanged, while maxPixel=32 is raised to 64.
    const long size = requested < kSmallestThumbnailSize ? kSmallestThumbnailSize : requested;

    Error error;
    std::optional<std::vector<std::uint8_t>> jpeg =
        ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(sop, size, &error);
    // An empty JPEG also counts as a failure. If the store left the error empty, the status comes
    // from the route alone.
    if (!jpeg || jpeg->empty()) {
        return storeFailureResponse(StoreErrorRoute::Thumbnail, "thumbnail generation failed", error);
    }
    auto response = HttpServerDataResponse::responseWithData(std::string(jpeg->begin(), jpeg->end()), "image/jpeg");
    response->setStatusCode(200);
    return response;
}
