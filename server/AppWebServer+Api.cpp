// The study list page and the JSON API: registration of the database routes and the read-only handlers.

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerFileResponse.h"
#include "server/AppWebServer.h"
#include "server/AppWebServerRoutes.h"
#include "server/StoreErrorStatus.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

void AppWebServer::registerDatabaseRoutes() {
    // Registered in this order; the server tries the most recent registration first.
    registerGETPath("/studyList", studyListPageHandler);
    registerGETPath("/api/studies", listStudiesHandler);
    webServer_->addHandlerForMethod<HttpServerRequest>("DELETE", "/api/studies", deleteStudyHandler);
    webServer_->setWorkloadOfNewestHandler(HttpServerWorkload::Long);
    registerGETPath("/api/studies/tags", studyTagsHandler);
    webServer_->addHandlerForMethod<HttpServerDataRequest>("PATCH", "/api/studies/patient-id", updatePatientIDHandler);
    webServer_->setWorkloadOfNewestHandler(HttpServerWorkload::Long);
    webServer_->addHandlerForMethod<HttpServerDataRequest>("PATCH", "/api/studies/patient-name",
                                                           updatePatientNameHandler);
    webServer_->setWorkloadOfNewestHandler(HttpServerWorkload::Long);
    registerGETPath("/api/series", listSeriesHandler);
    registerGETPath("/api/instances", listInstancesHandler);
    registerGETPath("/api/dicom", dicomFileHandler);
    registerGETPath("/api/thumbnail", thumbnailRenderHandler(thumbnailRenders_), HttpServerWorkload::Long);
}

std::shared_ptr<HttpServerDataResponse> jsonErrorResponse(int status, const std::optional<std::string>& message,
                                                          const std::optional<std::string>& detail) {
    nlohmann::json body{{"error", message.value_or("request failed")}};
    if (detail && !detail->empty()) body["detail"] = *detail;
    auto response = HttpServerDataResponse::responseWithJSONObject(body);
    response->setStatusCode(status);
    return response;
}

std::shared_ptr<HttpServerDataResponse> jsonSuccessResponse(nlohmann::json payload) {
    payload["ok"] = true;
    return HttpServerDataResponse::responseWithJSONObject(payload);
}

std::map<std::string, std::string> queryParameters(const HttpServerRequest& request) {
    return queryParameters(request.URL().string);
}

void postRequestLogLine(std::string_view method, const HttpServerRequest& request, std::string_view routePath,
                        bool withQuery) {
    std::string line(method);
    line += ' ';
    line += requestLogPath(request.URL().string, routePath);
    if (withQuery) {
        line += '?';
        line += urlQuery(request.URL().string);
    }
    postLogMessage(line);
}

namespace {

// The description of a store error for "detail" (none without an error).
std::optional<std::string> detailOf(const Error& error) { return error.message; }

}  // namespace

std::shared_ptr<HttpServerResponse> listStudiesHandler(const std::shared_ptr<HttpServerRequest>& request) {
    postRequestLogLine("GET", *request, "/api/studies", false);
    Error error;
    std::optional<nlohmann::json> studies = ZuvIngestStore::shared().fetchStudies(&error);
    if (!studies) return jsonErrorResponse(500, "db query failed", detailOf(error));
    return jsonSuccessResponse({{"studies", std::move(*studies)}});
}

std::shared_ptr<HttpServerResponse> listSeriesHandler(const std::shared_ptr<HttpServerRequest>& request) {
    postRequestLogLine("GET", *request, "/api/series", true);
    const std::string uid = queryParameter(queryParameters(*request), "studyUID");
    if (uid.empty()) return jsonErrorResponse(400, "studyUID required", std::nullopt);
    Error error;
    std::optional<nlohmann::json> series = ZuvIngestStore::shared().fetchSeriesForStudyUID(uid, &error);
    if (!series) {
        return jsonErrorResponse(httpStatusForStoreError(StoreErrorRoute::Series, &error), "db query failed",
                                 detailOf(error));
    }
    return jsonSuccessResponse({{"studyUID", uid}, {"series", std::move(*series)}});
}

std::shared_ptr<HttpServerResponse> listInstancesHandler(const std::shared_ptr<HttpServerRequest>& request) {
    postRequestLogLine("GET", *request, "/api/instances", true);
    const std::string uid = queryParameter(queryParameters(*request), "studyUID");
    Error error;
    std::optional<nlohmann::json> all = ZuvIngestStore::shared().fetchInstances(&error);
    if (!all) return jsonErrorResponse(500, "db query failed", detailOf(error));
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

std::shared_ptr<HttpServerResponse> dicomFileHandler(const std::shared_ptr<HttpServerRequest>& request) {
    postRequestLogLine("GET", *request, "/api/dicom", true);
    const std::string sop = queryParameter(queryParameters(*request), "sopUID");
    if (sop.empty()) return jsonErrorResponse(400, "sopUID required", std::nullopt);
    Error error;
    std::optional<std::string> path = ZuvIngestStore::shared().filePathForSOPUID(sop, &error);
    if (!path || path->empty()) {
        // A lookup that fails without an error object is answered 500 without "detail".
        const bool hasError = !error.domain.empty();
        return jsonErrorResponse(httpStatusForStoreError(StoreErrorRoute::Dicom, hasError ? &error : nullptr),
                                 "dicom lookup failed", hasError ? detailOf(error) : std::nullopt);
    }
    // Streamed from the file block by block (flat memory whatever its size), with its validators and
    // byte ranges, as a viewer resuming or probing a large instance asks.
    std::shared_ptr<HttpServerResponse> response =
        HttpServerFileResponse::responseForRequest(*request, *path, false, true);
    if (!response) return jsonErrorResponse(500, "file read failed", *path);
    if (response->hasBody()) response->setContentType(std::string("application/dicom"));
    return response;
}
