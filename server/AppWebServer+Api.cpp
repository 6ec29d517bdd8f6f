// The study list page and the JSON API: registration of the database routes and the read-only handlers.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerFileResponse.h"
#include "server/AppWebServer.h"
#include "server/AppWebServerRoutes.h"
#include "server/ResponseHeaders.h"
#include "server/StoreErrorStatus.h"
#include "server/TextPiecesResponse.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

void AppWebServer::registerDatabaseRoutes() {
    // Registered in this order; the server tries the most recent registration first. Every answer
    // of these routes holds patient data: none is kept in a cache (patientDataRoute).
    const auto route = patientDataRoute<HttpServerRequest>;
    const HttpServerHandlerOptions longRunning = HttpServerHandlerOptions::longRunning();
    registerGETPath("/studyList", route(studyListPageHandler));
    registerGETPath("/api/studies", route(listStudiesHandler));
    webServer_->addHandlerForMethod<HttpServerRequest>("DELETE", "/api/studies", route(deleteStudyHandler),
                                                       longRunning);
    registerGETPath("/api/studies/tags", route(studyTagsHandler));
    webServer_->addHandlerForMethod<HttpServerDataRequest>(
        "PATCH", "/api/studies/patient-id", patientDataRoute<HttpServerDataRequest>(updatePatientIDHandler),
        longRunning);
    webServer_->addHandlerForMethod<HttpServerDataRequest>(
        "PATCH", "/api/studies/patient-name", patientDataRoute<HttpServerDataRequest>(updatePatientNameHandler),
        longRunning);
    registerGETPath("/api/series", route(listSeriesHandler));
    registerGETPath("/api/instances", route(listInstancesHandler));
    registerGETPath("/api/dicom", route(dicomFileHandler));
    registerRenderGETPath("/api/thumbnail", route(thumbnailHandler));
}

std::shared_ptr<HttpServerDataResponse> jsonErrorResponse(int status, const std::optional<std::string>& message,
                                                          const std::optional<std::string>& detail) {
    nlohmann::json body{{"error", message.value_or("request failed")}};
    if (detail && !detail->empty()) body["detail"] = *detail;
    auto response = HttpServerDataResponse::responseWithJSONObject(body);
    response->setStatusCode(status);
    return response;
}

std::shared_ptr<HttpServerDataResponse> storeFailureResponse(StoreErrorRoute route, const char* message,
                                                             const Error& error) {
    // The store fills the error on every failure; an empty one means it said nothing.
    const bool hasError = !error.domain.empty();
    return jsonErrorResponse(httpStatusForStoreError(route, hasError ? &error : nullptr), message,
                             hasError ? std::optional(error.message) : std::nullopt);
}

std::shared_ptr<HttpServerDataResponse> jsonSuccessResponse(nlohmann::json payload) {
    payload["ok"] = true;
    return HttpServerDataResponse::responseWithJSONObject(payload);
}

void postRequestLogLine(std::string_view method, const HttpServerRequest& request, bool withQuery) {
    std::string line(method);
    line += ' ';
    line += requestLogPath(request);
    if (withQuery) {
        line += '?';
        line += request.URL().query.value_or("");
    }
    postLogMessage(line);
}

namespace {

// A store visitor that appends each record to text as the next element of a JSON array (the caller
// writes the brackets), starting a new piece between records when the current one is full.
template <typename Record>
std::function<void(const Record&)> arrayElementWriter(TextPieces& text, void (*append)(std::string&, const Record&)) {
    return [&text, append, first = true](const Record& record) mutable {
        if (!first) text.tail() += ',';
        first = false;
        append(text.tail(), record);
        text.endRecord();
    };
}

}  // namespace

std::shared_ptr<HttpServerResponse> listStudiesHandler(HttpServerRequest& request) {
    postRequestLogLine("GET", request, false);
    // {"ok":true,"studies":[...]}, written study by study: the keys in the order a whole document has.
    TextPieces text;
    text.tail() += "{\"ok\":true,\"studies\":[";
    Error error;
    const bool listed =
        ZuvIngestStore::shared().forEachStudy({}, arrayElementWriter(text, appendStudySummaryJSON), &error);
    if (!listed) return storeFailureResponse(StoreErrorRoute::Studies, "db query failed", error);
    text.tail() += "]}";
    return TextPiecesResponse::response(std::move(text), "application/json");
}

std::shared_ptr<HttpServerResponse> listSeriesHandler(HttpServerRequest& request) {
    postRequestLogLine("GET", request, true);
    const std::string uid = queryParameter(queryParameters(request), "studyUID");
    if (uid.empty()) return jsonErrorResponse(400, "studyUID required", std::nullopt);
    Error error;
    std::optional<nlohmann::json> series = ZuvIngestStore::shared().fetchSeriesForStudyUID(uid, &error);
    if (!series) return storeFailureResponse(StoreErrorRoute::Series, "db query failed", error);
    return jsonSuccessResponse({{"studyUID", uid}, {"series", std::move(*series)}});
}

std::shared_ptr<HttpServerResponse> listInstancesHandler(HttpServerRequest& request) {
    postRequestLogLine("GET", request, true);
    // With a study UID, the store's own list of that study's instances: the records the whole list
    // holds for it (instanceStudyUIDMatchBlock: its study UID equals the one asked), in the same order.
    const std::string uid = queryParameter(queryParameters(request), "studyUID");
    // {"instances":[...],"ok":true}, written instance by instance.
    TextPieces text;
    text.tail() += "{\"instances\":[";
    Error error;
    const bool listed =
        ZuvIngestStore::shared().forEachInstance(uid, arrayElementWriter(text, appendInstanceRecordJSON), &error);
    if (!listed) return storeFailureResponse(StoreErrorRoute::Instances, "db query failed", error);
    text.tail() += "],\"ok\":true}";
    return TextPiecesResponse::response(std::move(text), "application/json");
}

std::shared_ptr<HttpServerResponse> dicomFileHandler(HttpServerRequest& request) {
    postRequestLogLine("GET", request, true);
    const std::string sop = queryParameter(queryParameters(request), "sopUID");
    if (sop.empty()) return jsonErrorResponse(400, "sopUID required", std::nullopt);
    Error error;
    std::optional<std::string> path = ZuvIngestStore::shared().filePathForSOPUID(sop, &error);
    if (!path || path->empty()) return storeFailureResponse(StoreErrorRoute::Dicom, "dicom lookup failed", error);
    // Streamed from the file block by block (flat memory whatever its size), with its validators and
    // byte ranges, as a viewer resuming or probing a large instance asks.
    std::shared_ptr<HttpServerResponse> response =
        HttpServerFileResponse::responseForRequest(request, *path, false, true);
    if (!response) return jsonErrorResponse(500, "file read failed", *path);
    if (response->hasBody()) response->setContentType(std::string("application/dicom"));
    return response;
}
