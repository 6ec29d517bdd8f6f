// The zuvarin executable: the desktop window, or with --headless a server without one.

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>

#include "app/AppDelegate.h"
#include "app/AppOptions.h"
#include "app/BrowserOpener.h"
#include "app/HeadlessConsole.h"
#include "app/QtMainQueue.h"
#include "app/ViewController.h"
#include "app/WindowController.h"
#include "platform/AsioMainQueue.h"
#include "platform/FileSystem.h"
#include "studystore/StoreLock.h"
#include "studystore/ZuvIngestStore.h"

namespace {

bool environmentIsSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// True when Qt can show a window: an X11 or Wayland display, or a platform chosen explicitly
// (QT_QPA_PLATFORM=offscreen, vnc, ...).
bool hasDisplay() {
    return environmentIsSet("DISPLAY") || environmentIsSet("WAYLAND_DISPLAY") || environmentIsSet("QT_QPA_PLATFORM");
}

// Ends the process once the server has stopped. Connections that outlived the bounded wait of the
// stop may still run on the server's threads; leaving without static destructors keeps them from
// touching torn-down globals, and their unanswered uploads were never reported as saved.
[[noreturn]] void finish(int status) {
    removePrivateTemporaryFolder();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

AppDelegate::URLOpener browserOpener(bool enabled) {
    if (!enabled) return {};
    return [](const std::string& url) { return BrowserOpener::openURL(url); };
}

// The one line a failed headless start ends with; a port in use says how to choose another.
std::string headlessStartFailure(const Error& error, unsigned long port) {
    if (AppDelegate::isPortInUse(error)) {
        return "port " + std::to_string(port) + " is already in use; choose another with --port";
    }
    return AppDelegate::startFailureText(error, port);
}

int runHeadless(const AppOptions& options) {
    // Every line is flushed as it is written, so a supervisor or a pipe sees it at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setlocale(LC_TIME, "");

    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    // As in the window: a termination signal ends the event loop, and the server stops after it. A
    // closed terminal (SIGHUP) counts as one.
    queue.onTerminationSignal([&queue](int) { queue.stop(); });
    AppDelegate delegate(browserOpener(!options.noBrowser && hasDisplay()));

    HeadlessConsole console;
    delegate.applicationDidFinishLaunching();
    Error error;
    const bool started = delegate.startWebServerOnPort(options.port, &error);
    if (started) queue.run();
    delegate.applicationWillTerminate();
    // Lines and callbacks queued by the start or the stop are written before leaving.
    for (int round = 0; round < 3; ++round) queue.poll();
    if (!started) {
        std::fprintf(stderr, "zuvarin: %s\n", headlessStartFailure(error, options.port).c_str());
        finish(1);
    }
    finish(0);
}

// The window's answer to a process that cannot start: the alert of a failed start, then status 1.
int showStartFailure(int argc, char** argv, const std::string& message) {
    QApplication application(argc, argv);
    QtMainQueue queue;
    MainQueue::setMain(&queue);
    // A termination signal closes the alert as it would end the window: exit() ends every event loop,
    // the alert's own included (quit() acts only on the application's main loop, which is not running).
    queue.onTerminationSignal([](int) { QCoreApplication::exit(1); });
    QMessageBox alert(QMessageBox::Critical, QStringLiteral("Zuvarin"), ViewController::kStartFailedMessage,
                      QMessageBox::Ok);
    alert.setInformativeText(QString::fromStdString(message));
    alert.exec();
    finish(1);
}

int runWithWindow(int argc, char** argv, const AppOptions& options) {
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Zuvarin"));
    QCoreApplication::setApplicationName(QStringLiteral("Zuvarin"));
    // The installed desktop entry and icon are both named "zuvarin"; Wayland compositors match the
    // window to its entry by this name, X11 desktops by the icon set here.
    QGuiApplication::setDesktopFileName(QStringLiteral("zuvarin"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("zuvarin")));
    // Qt adopts the user's locale for everything; numbers written by the store and the server stay in
    // the C locale's notation.
    std::setlocale(LC_NUMERIC, "C");

    QtMainQueue queue;
    MainQueue::setMain(&queue);
    // SIGINT and SIGTERM (a logout, a supervisor) end the event loop like a quit from the menu, so
    // the server stops the same way below.
    queue.onTerminationSignal([](int) { QCoreApplication::quit(); });
    AppDelegate delegate(browserOpener(!options.noBrowser));
    WindowController window(delegate);
    window.viewController()->port()->setText(QString::number(options.port));
    window.show();
    delegate.applicationDidFinishLaunching();

    const int status = application.exec();
    delegate.applicationWillTerminate();
    QCoreApplication::sendPostedEvents();
    finish(status);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: DCMTK reads its dictionary location from the environment.
    loadDicomDictionary();

    AppOptions options;
    std::string message;
    if (!AppOptions::parse(std::vector<std::string>(argv + 1, argv + argc), &options, &message)) {
        std::fprintf(stderr, "zuvarin: %s\n%s", message.c_str(), AppOptions::usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(AppOptions::usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(AppOptions::versionLine().c_str(), stdout);
        return 0;
    }
    if (!options.headless && !hasDisplay()) {
        std::fprintf(stderr,
                     "zuvarin: no display found (DISPLAY and WAYLAND_DISPLAY are unset); "
                     "use --headless to serve without a window\n");
        return 2;
    }
    // One process per data folder: a second one stops here, before it touches the store. The lock is
    // held until the process ends.
    std::string lockFailure;
    const std::optional<StoreLock> storeLock = StoreLock::acquire(&lockFailure);
    if (!storeLock) {
        std::fprintf(stderr, "zuvarin: %s\n", lockFailure.c_str());
        return options.headless ? 1 : showStartFailure(argc, argv, lockFailure);
    }
    // The store is checked and repaired before anything can reach it.
    ZuvIngestStore::shared().recoverAtStart(options.reindex);
    if (options.headless) return runHeadless(options);
    return runWithWindow(argc, argv, options);
}
