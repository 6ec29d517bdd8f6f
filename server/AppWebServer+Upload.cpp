// POST /upload/dicom: every file part of a multipart form is written into the store's incoming folder
// under a unique name as it arrives and ingested, one after the other; the answer lists what was
// stored and what failed.

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerMultiPartFormRequest.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "server/AppWebServer.h"
#include "server/AppWebServerRoutes.h"
#include "server/ResponseHeaders.h"
#include "server/WebServiceFunctions.h"
#include "studystore/ZuvIngestStore.h"

namespace {

std::string incomingFolder();

// The name of a file part in the incoming folder: a new UUID, "_" and the part's sanitised name.
std::string incomingFileName(const std::string& fileName, std::size_t position) {
    return makeUUIDString() + "_" + sanitizedUploadName(fileName, position);
}

}  // namespace

void AppWebServer::registerUploadRoutes() {
    // The file parts are written straight into the incoming folder, on the store's file system, so
    // that each is moved once, into its place in the store, and synced through the descriptor that
    // wrote it.
    HttpServerRequestFactory uploadRequest =
        [](const std::string& method, const HttpServerURL& url, const HttpServerHeaders& headers,
           const std::string& path, const HttpServerArguments& query) -> std::shared_ptr<HttpServerRequest> {
        auto request = HttpServerRequest::make<HttpServerMultiPartFormRequest>(method, url, headers, path, query);
        request->setFilePartPlacement({incomingFolder, incomingFileName});
        return request;
    };
    // The answer lists what was stored, patient names included: never cached.
    HandlerProcessBlock process = [handler = patientDataRoute<HttpServerMultiPartFormRequest>(uploadDicomHandler)](
                                      const std::shared_ptr<HttpServerRequest>& request) {
        return handler(static_cast<HttpServerMultiPartFormRequest&>(*request));
    };
    webServer_->addHandlerForMethod("POST", "/upload/dicom", std::move(uploadRequest), std::move(process),
                                    HttpServerHandlerOptions::longRunning());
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

// True when path names an entry directly in folder.
bool isDirectlyIn(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/' && path.find('/', folder.size() + 1) == std::string::npos;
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
        // A part written into incoming as it arrived is ingested from there, through its open
        // descriptor; one that went to the temporary folder (incoming was missing) is moved in first.
        HttpServerTemporaryFile written;
        std::string destination;
        if (isDirectlyIn(file->temporaryPath(), incoming)) {
            written = file->takeFile();
            destination = written.path();
        } else {
            destination = incoming + "/" + incomingFileName(file->fileName(), position);
            Error saveError;
            if (!file->moveTo(destination, &saveError)) {
                failed.push_back(
                    {{"fileName", name}, {"error", saveError.message.empty() ? "save failed" : saveError.message}});
                continue;
            }
        }
        nlohmann::json result;
        Error ingestError;
        const bool ingested =
            ZuvIngestStore::shared().ingestIncomingFile(destination, written.descriptor(), name, &result, &ingestError);
        // The file is the store's now: stored, set aside in incoming/failed, or left in incoming.
        written.release();
        if (!ingested) {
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
