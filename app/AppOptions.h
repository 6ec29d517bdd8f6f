#pragma once

#include <string>
#include <vector>

#include "server/ServerPort.h"

// The command line of the zuvarin executable.
struct AppOptions {
    // The port field's initial value in the window; the port a headless run serves on.
    unsigned long port = kDefaultServerPort;
    // Never open a browser after a start.
    bool noBrowser = false;
    // Run without a window: seed, start at once, log to standard output, stop on SIGINT, SIGTERM or SIGHUP.
    bool headless = false;
    // Rebuild the index from the stored files at start (the old one is kept aside).
    bool reindex = false;
    // Print the usage text and exit.
    bool help = false;
    // Print the version line and exit.
    bool version = false;

    // Parses the arguments after the program name. On a bad command line returns false with a
    // one-line message.
    static bool parse(const std::vector<std::string>& arguments, AppOptions* options, std::string* message);

    // The usage text, several lines ending with a line feed.
    static std::string usage();

    // "zuvarin <version>" and a line feed.
    static std::string versionLine();
};
