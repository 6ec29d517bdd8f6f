#pragma once

// The route handler blocks of AppWebServer and what they share. Internal to the web service: the
// route group files define the handlers, AppWebServer's register methods put them on the server.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/HttpServerDataResponse.h"
#include "httpserver/HttpServerHandler.h"
#include "httpserver/HttpServerRequest.h"
#include "server/ThumbnailRenderQueue.h"

class HttpServerDataRequest;
class HttpServerMultiPartFormRequest;

// ---- Shared by the JSON routes

// The JSON error answer: {"error": message or "request failed"} plus "detail" when detail is non-empty,
// with status.
std::shared_ptr<HttpServerDataResponse> jsonErrorResponse(int status, const std::optional<std::string>& message,
                                                          const std::optional<std::string>& detail);

// The success answer: payload with "ok": true, status 200.
std::shared_ptr<HttpServerDataResponse> jsonSuccessResponse(nlohmann::json payload);

// The query parameters of a request, read from its URL.
std::map<std::string, std::string> queryParameters(const HttpServerRequest& request);

// Posts the request's log line: "<method> P" or, with withQuery, "<method> P?Q" (the "?" written even
// when Q is empty). P is the decoded path without a trailing "/", or routePath when the URL has none.
void postRequestLogLine(std::string_view method, const HttpServerRequest& request, std::string_view routePath,
                        bool withQuery);

// ---- Upload

std::shared_ptr<HttpServerResponse> uploadDicomHandler(HttpServerMultiPartFormRequest& request);

// ---- Study list page and JSON API

std::shared_ptr<HttpServerResponse> studyListPageHandler(const std::shared_ptr<HttpServerRequest>& request);
std::shared_ptr<HttpServerResponse> listStudiesHandler(const std::shared_ptr<HttpServerRequest>& request);
std::shared_ptr<HttpServerResponse> listSeriesHandler(const std::shared_ptr<HttpServerRequest>& request);
std::shared_ptr<HttpServerResponse> listInstancesHandler(const std::shared_ptr<HttpServerRequest>& request);
std::shared_ptr<HttpServerResponse> dicomFileHandler(const std::shared_ptr<HttpServerRequest>& request);

// ---- Study operations: attribute dump, deletion, patient identity edits, thumbnails

std::shared_ptr<HttpServerResponse> studyTagsHandler(const std::shared_ptr<HttpServerRequest>& request);
std::shared_ptr<HttpServerResponse> deleteStudyHandler(HttpServerRequest& request);
std::shared_ptr<HttpServerResponse> updatePatientIDHandler(HttpServerDataRequest& request);
std::shared_ptr<HttpServerResponse> updatePatientNameHandler(HttpServerDataRequest& request);
std::shared_ptr<HttpServerResponse> thumbnailHandler(const std::shared_ptr<HttpServerRequest>& request);
// thumbnailHandler run through renders, so only a few renders run at once.
HandlerAsyncProcessBlock thumbnailRenderHandler(std::shared_ptr<ThumbnailRenderQueue> renders);

// The thumbnail size asked for by a "maxPixel" value: its leading integer (optional sign; digits beyond
// the 64-bit range saturate), 240 when that is below 1, never above 2^31-1.
long thumbnailMaxPixelParameter(std::string_view text);

// ---- Static content

std::shared_ptr<HttpServerResponse> faviconHandler(const std::shared_ptr<HttpServerRequest>& request);
