#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Error.h"

class AppWebServer;
class QWidget;

// The application's delegate: owns the one web service for the life of the process, seeds an empty
// store with the sample study at launch, starts and stops the server for the window (opening its URL
// in a browser after each start), stops it at quit, and opens the About window. Main thread only.
class AppDelegate {
public:
    // Opens a URL for the user and returns "", or why it could not; an empty function never opens
    // anything.
    using URLOpener = std::function<std::string(const std::string& url)>;

    explicit AppDelegate(URLOpener openURL);
    ~AppDelegate();

    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Launch: makes the web service (not started) and seeds the sample study into an empty store.
    void applicationDidFinishLaunching();

    // Starts the server on the default port.
    bool startWebServer(Error* error);

    // Starts the server on port and opens its URL in a browser; a browser that cannot be opened is
    // said in the log view, and the start still succeeds. True at once when it already runs; on
    // failure the web service's error comes back unchanged and nothing is opened.
    bool startWebServerOnPort(unsigned long port, Error* error);

    // Why a start on port failed, for the window's alert: the error's description with the port named,
    // as in "Address already in use (port 5555)".
    static std::string startFailureText(const Error& error, unsigned long port);

    // True when error says that another program already listens on the port.
    static bool isPortInUse(const Error& error);

    // Stops the server when it runs.
    void stopWebServer();

    // Writes message to the system log.
    void postLog(const std::string& message);

    // Quit: stops the server, waiting (bounded) for the connections still open, and writes the index's
    // log back into its database file.
    void applicationWillTerminate();

    // Opens a new About window over sender, which owns it until it is closed.
    void menuAboutAction(QWidget* sender);

    // The web service; null before launch.
    AppWebServer* appWebServer() const { return appWebServer_.get(); }

private:
    void seedSampleStudy();

    std::unique_ptr<AppWebServer> appWebServer_;
    URLOpener openURL_;
};
