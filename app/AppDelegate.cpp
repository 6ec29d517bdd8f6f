/*
 * Runs the application's lifecycle around one AppWebServer and the shared ZuvIngestStore. Launch
 * creates the server object without starting it, starts a background sweep of the store and
 * imports the bundled sample study when the store has no studies. A start creates the server if
 * launch has not, and after a successful start hands its URL to the injected opener. Quit and
 * destruction both stop the server, and quit then checkpoints the index. Failures come back as
 * Error values or go to the log, and never throw.
 */
#include "app/AppDelegate.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <QWidget>

#include "app/WindowControllerAbout.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "server/AppWebServer.h"
#include "server/ServerPort.h"
#include "studystore/ZuvIngestStore.h"

AppDelegate::AppDelegate(URLOpener openURL) : openURL_(std::move(openURL)) {}

// stopWebServer does nothing when no server was made, so a delegate destroyed before launch still
// tears down.
AppDelegate::~AppDelegate() { stopWebServer(); }

void AppDelegate::applicationDidFinishLaunching() {
    // startWebServerOnPort creates the server the same way, so launch and a first start may come
    // in either order.
    if (!appWebServer_) appWebServer_ = std::make_unique<AppWebServer>();
    // Files a crash left in the store without their rows go, beside the first requests.
    ZuvIngestStore::shared().sweepStoreInBackground();
    seedSampleStudy();
}

void AppDelegate::seedSampleStudy() {
    ZuvIngestStore& store = ZuvIngestStore::shared();
    Error error;
    // A failed query (nullopt) is kept apart from an empty list, so a store that cannot be read is
    // never seeded.
    std::optional<nlohmann::json> studies = store.fetchStudies(&error);
    if (!studies) {
        systemLogf("[SampleSeed] skipped: failed to query studies: %s", error.description().c_str());
        return;
    }
    // Any study already present stops the seeding, so once the sample has been imported, later
    // launches leave the store alone.
    if (!studies->empty()) return;

    const std::string sample = resourcePath("sample.dcm");
    if (sample.empty()) {
        systemLog("[SampleSeed] skipped: sample.dcm not found in bundle");
        return;
    }
    // The copy goes to this process's private temporary folder; the store moves it into place.
    std::string folder = privateTemporaryFolder();
    // An empty private folder means none could be had, and the shared temporary directory is used
    // instead.
    if (folder.empty()) folder = temporaryDirectory();
    // The UUID keeps two copies apart, giving a name of the form "<folder>/sample-<uuid>.dcm".
    const std::string copy = folder + "/sample-" + makeUUIDString() + ".dcm";
    Error copyError;
    // Only the copy is handed to the store, which moves it, so the bundled resource stays in
    // place.
    if (!copyFile(sample, copy, &copyError)) {
        systemLogf("[SampleSeed] skipped: failed to copy sample.dcm: %s", copyError.description().c_str());
        return;
    }

    nlohmann::json result;
    Error ingestError;
    if (store.ingestIncomingFileAtPath(copy, "sample.dcm", &result, &ingestError)) {
        std::string suffix;
        // The result is shape-checked because studyUID may be absent; the line then reads just
        // "imported sample.dcm".
        if (result.is_object() && result.contains("studyUID") && result["studyUID"].is_string()) {
            suffix = " studyUID=" + result["studyUID"].get<std::string>();
        }
        systemLogf("[SampleSeed] imported sample.dcm%s", suffix.c_str());
    } else {
        systemLogf("[SampleSeed] failed: %s", ingestError.description().c_str());
        // The error_code overload keeps a failed removal from throwing; at worst a temporary file
        // stays behind.
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
    }
}

bool AppDelegate::startWebServer(Error* error) { return startWebServerOnPort(kDefaultServerPort, error); }

bool AppDelegate::startWebServerOnPort(unsigned long port, Error* error) {
    if (!appWebServer_) appWebServer_ = std::make_unique<AppWebServer>();
    // An already running server returns true without opening the browser a second time.
    if (appWebServer_->isRunning()) return true;
    if (!appWebServer_->startOnPort(port, error)) return false;

    std::string url = appWebServer_->serverURL().value_or("");
    if (url.empty()) url = "http://127.0.0.1:" + std::to_string(port);
    // The start has succeeded either way; a browser that did not open is said where the user looks.
    if (openURL_) {
        const std::string failure = openURL_(url);
        if (!failure.empty()) postLogMessage("No browser opened: " + failure + "; open " + url + " in a browser");
    }
    return true;
}

bool AppDelegate::isPortInUse(const Error& error) {
    // Only the POSIX EADDRINUSE code counts; any other failure to listen, such as EACCES, gives
    // false.
    return error.domain == kPOSIXErrorDomain && error.code == EADDRINUSE;
}

std::string AppDelegate::startFailureText(const Error& error, unsigned long port) {
    return error.description() + " (port " + std::to_string(port) + ")";
}

void AppDelegate::stopWebServer() {
    if (appWebServer_) appWebServer_->stop();
}

void AppDelegate::postLog(const std::string& message) { systemLog(message); }

void AppDelegate::applicationWillTerminate() {
    // The server is stopped first so that no request is still writing to the index while it is
    // checkpointed.
    stopWebServer();
    // The database file alone then holds the whole index: losing its log later costs nothing.
    ZuvIngestStore::shared().checkpointIndex();
}

void AppDelegate::menuAboutAction(QWidget* sender) {
    // A new window is made on each call, so several About windows can be open at once.
    auto* about = new WindowControllerAbout(sender);  // owned by sender, deleted when closed
    about->show();
    about->raise();
    about->activateWindow();
}
