#pragma once

// The route handlers of AppWebServer and what they share. Internal to the web service: the route
// group files define the handlers, AppWebServer's register methods put them on the server.
//
// Every handler has one shape: it takes the request as its route's request class (HttpServerRequest,
// or the body-keeping HttpServerDataRequest and HttpServerMultiPartFormRequest) and returns the
// response, on a worker thread of the server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/HttpServerDataResponse.h"
#include "httpserver/HttpServerRequest.h"
#include "platform/Error.h"
#include "server/StoreErrorStatus.h"

class HttpServerDataRequest;
class HttpServerMultiPartFormRequest;

// ---- Shared by the JSON routes

// The JSON error answer: {"error": message or "request failed"} plus "detail" when detail is non-empty,
// with status.
std::shared_ptr<HttpServerDataResponse> jsonErrorResponse(int status, const std::optional<std::string>& message,
                                                          const std::optional<std::string>& detail);

// The JSON answer to a failed store call on route: "error" message, "detail" the store's description
// and the status the route gives the store's code (httpStatusForStoreError). A failure that came back
// without an error is answered 500 without "detail".
std::shared_ptr<HttpServerDataResponse> storeFailureResponse(StoreErrorRoute route, const char* message,
                                                             const Error& error);

// The success answer: payload with "ok": true, status 200.
std::shared_ptr<HttpServerDataResponse> jsonSuccessResponse(nlohmann::json payload);

// Posts the request's log line: "<method> P" or, with withQuery, "<method> P?Q" (the "?" written even
// when Q is empty). P is the decoded path without a trailing "/", Q the query as received.
void postRequestLogLine(std::string_view method, const HttpServerRequest& request, bool withQuery);

// ---- Upload

std::shared_ptr<HttpServerResponse> uploadDicomHandler(HttpServerMultiPartFormRequest& request);

// ---- Study list page and JSON API

std::shared_ptr<HttpServerResponse> studyListPageHandler(HttpServerRequest& request);
std::shared_ptr<HttpServerResponse> listStudiesHandler(HttpServerRequest& request);
std::shared_ptr<HttpServerResponse> listSeriesHandler(HttpServerRequest& request);
std::shared_ptr<HttpServerResponse> listInstancesHandler(HttpServerRequest& request);
std::shared_ptr<HttpServerResponse> dicomFileHandler(HttpServerRequest& request);

// ---- Study operations: attribute dump, deletion, patient identity edits, thumbnails

std::shared_ptr<HttpServerResponse> studyTagsHandler(HttpServerRequest& request);
std::shared_ptr<HttpServerResponse> deleteStudyHandler(HttpServerRequest& request);
std::shared_ptr<HttpServerResponse> updatePatientIDHandler(HttpServerDataRequest& request);
std::shared_ptr<HttpServerResponse> updatePatientNameHandler(HttpServerDataRequest& request);
std::shared_ptr<HttpServerResponse> thumbnailHandler(HttpServerRequest& request);

// The thumbnail size asked for by a "maxPixel" value: its leading integer (optional sign; digits beyond
// the 64-bit range saturate), 240 when that is below 1, never above 2^31-1.
long thumbnailMaxPixelParameter(std::string_view text);

// ---- Static content

std::shared_ptr<HttpServerResponse> faviconHandler(HttpServerRequest& request);
