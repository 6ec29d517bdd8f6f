// POST /upload/dicom: every file part of a multipart form is moved into the store's incoming folder
// under a unique name and ingested, one after the other; the answer lists what was stored and what failed.

#include <cerrno>
#include <filesystem>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerMultiPartFormRequest.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "server/AppWebServer.h"
#include "server/AppWebServerRoutes.h"
#include "server/ResponseHeaders.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

void AppWebServer::registerUploadRoutes() {
    // The answer lists what was stored, patient names included: never cached.
    webServer_->addHandlerForMethod<HttpServerMultiPartFormRequest>(
        "POST", "/upload/dicom", patientDataRoute<HttpServerMultiPartFormRequest>(uploadDicomHandler));
    webServer_->setWorkloadOfNewestHandler(HttpServerWorkload::Long);
}

namespace {

// The store's incoming folder, created with its parents; "" when there is no home or it cannot be made.
std::string incomingFolder() {
    if (homeDirectory().empty()) return {};
    const std::string dataRoot = storeDataRoot();
    if (dataRoot.empty()) return {};
    const std::string incoming = dataRoot + "/incoming";
    Error error;
    if (!createPrivateDirectories(incoming, &error)) {
        systemLog("[Upload] create directory failed: " + error.description());
        return {};
    }
    return incoming;
}

// Moves a part's temporary file to destination, copying when the move fails. On failure the error
// text is returned and nothing is left at destination.
std::optional<std::string> savePart(const std::string& temporaryPath, const std::string& destination) {
    if (moveFile(temporaryPath, destination, nullptr)) return std::nullopt;
    Error copyError;
    if (copyFile(temporaryPath, destination, &copyError)) {
        ::unlink(temporaryPath.c_str());
        return std::nullopt;
    }
    return copyError.message.empty() ? std::string("save failed") : copyError.message;
}

}  // namespace

std::shared_ptr<HttpServerResponse> uploadDicomHandler(HttpServerMultiPartFormRequest& request) {
    const auto& files = request.files();
    postLogMessage("POST /upload/dicom files=" + std::to_string(files.size()));
    // A part that never reached its temporary file: nothing of the upload is stored, and the answer
    // says why (507 when the disk is full).
    if (const std::optional<Error>& storage = request.fileStorageError()) {
        const std::string reason = storage->description();
        systemLog("[Upload] temporary file could not be written: " + reason);
        postLogMessage("Upload failed: temporary file could not be written: " + reason);
        const bool full = storage->domain == kPOSIXErrorDomain && (storage->code == ENOSPC || storage->code == EDQUOT);
        return jsonErrorResponse(full ? 507 : 500, "upload storage failed", reason);
    }
    if (files.empty()) {
        postLogMessage("Upload rejected: no files");
        return jsonErrorResponse(400, "no files", "multipart/form-data のファイルがありません");
    }

    const std::string incoming = incomingFolder();
    if (incoming.empty()) return jsonErrorResponse(500, "upload dir unavailable", std::nullopt);

    nlohmann::json saved = nlohmann::json::array();
    nlohmann::json failed = nlohmann::json::array();
    std::size_t position = 0;
    for (const auto& file : files) {
        ++position;
        const std::string name = sanitizedUploadName(file->fileName(), position);
        const std::string destination = incoming + "/" + makeUUIDString() + "_" + name;
        if (std::optional<std::string> saveError = savePart(file->temporaryPath(), destination)) {
            failed.push_back({{"fileName", name}, {"error", *saveError}});
            continue;
        }
        nlohmann::json result;
        Error ingestError;
        if (!ZuvIngestStore::shared().ingestIncomingFileAtPath(destination, name, &result, &ingestError)) {
            failed.push_back(
                {{"fileName", name}, {"error", ingestError.message.empty() ? "ingest failed" : ingestError.message}});
        } else if (result.is_object() && !result.empty()) {
            saved.push_back(std::move(result));
        } else {
            saved.push_back({{"fileName", name}});
        }
    }

    const std::size_t savedCount = saved.size();
    const std::size_t failedCount = failed.size();
    const nlohmann::json answer{{"ok", failedCount == 0 ? 1 : 0},
                                {"savedCount", savedCount},
                                {"failedCount", failedCount},
                                {"saved", std::move(saved)},
                                {"failed", std::move(failed)}};
    postLogMessage("Upload finished: saved=" + std::to_string(savedCount) + " failed=" + std::to_string(failedCount));
    auto response = HttpServerDataResponse::responseWithJSONObject(answer);
    response->setStatusCode(failedCount == 0 ? 200 : 207);
    return response;
}
