// The study list page and the JSON API: registration of the database routes and the read-only handlers.

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerFileResponse.h"
#include "server/AppWebServer.h"
#include "server/AppWebServerRoutes.h"
#include "server/ResponseHeaders.h"
#include "server/StoreErrorStatus.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

void AppWebServer::registerDatabaseRoutes() {
    // Registered in this order; the server tries the most recent registration first. Every answer
    // of these routes holds patient data: none is kept in a cache (patientDataRoute).
    const auto route = patientDataRoute<HttpServerRequest>;
    registerGETPath("/studyList", route(studyListPageHandler));
    registerGETPath("/api/studies", route(listStudiesHandler));
    webServer_->addHandlerForMethod<HttpServerRequest>("DELETE", "/api/studies", route(deleteStudyHandler));
    webServer_->setWorkloadOfNewestHandler(HttpServerWorkload::Long);
    registerGETPath("/api/studies/tags", route(studyTagsHandler));
    webServer_->addHandlerForMethod<HttpServerDataRequest>(
        "PATCH", "/api/studies/patient-id", patientDataRoute<HttpServerDataRequest>(updatePatientIDHandler));
    webServer_->setWorkloadOfNewestHandler(HttpServerWorkload::Long);
    webServer_->addHandlerForMethod<HttpServerDataRequest>(
        "PATCH", "/api/studies/patient-name", patientDataRoute<HttpServerDataRequest>(updatePatientNameHandler));
    webServer_->setWorkloadOfNewestHandler(HttpServerWorkload::Long);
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

std::shared_ptr<HttpServerResponse> listStudiesHandler(HttpServerRequest& request) {
    postRequestLogLine("GET", request, false);
    Error error;
    std::optional<nlohmann::json> studies = ZuvIngestStore::shared().fetchStudies(&error);
    if (!studies) return storeFailureResponse(StoreErrorRoute::Studies, "db query failed", error);
    return jsonSuccessResponse({{"studies", std::move(*studies)}});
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
    const std::string uid = queryParameter(queryParameters(request), "studyUID");
    Error error;
    std::optional<nlohmann::json> all = ZuvIngestStore::shared().fetchInstances(&error);
    if (!all) return storeFailureResponse(StoreErrorRoute::Instances, "db query failed", error);
    if (uid.empty()) return jsonSuccessResponse({{"instances", std::move(*all)}});

    // instanceStudyUIDMatchBlock: the record's own study UID equals the requested one exactly.
    const auto instanceStudyUIDMatchBlock = [&uid](const nlohmann::json& record) {
        const auto it = record.find("studyUID");
        return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == uid;
    };
    nlohmann::json kept = nlohmann::json::array();
    for (nlohmann::json& record : *all) {
        if (instanceStudyUIDMatchBlock(record)) kept.push_back(std::move(record));
    }
    return jsonSuccessResponse({{"instances", std::move(kept)}});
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
