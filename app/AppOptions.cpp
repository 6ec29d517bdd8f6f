/*
 * Turns the command line into an AppOptions, and builds the usage and version text. parse fills a
 * local copy and writes the caller's options only when every argument is accepted, so a rejected
 * command line leaves them untouched.
 */
#include "app/AppOptions.h"

#include "server/ServerPort.h"

bool AppOptions::parse(const std::vector<std::string>& arguments, AppOptions* options, std::string* message) {
    AppOptions parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--headless") {
            parsed.headless = true;
        } else if (argument == "--reindex") {
            parsed.reindex = true;
        } else if (argument == "--no-browser") {
            parsed.noBrowser = true;
        } else if (argument == "--help" || argument == "-h") {
            parsed.help = true;
        } else if (argument == "--version") {
            parsed.version = true;
        } else if (argument == "--port" || argument.rfind("--port=", 0) == 0) {
            std::string value;
            if (argument == "--port") {
                // A trailing "--port" with nothing after it is an error rather than a default.
                if (i + 1 >= arguments.size()) {
                    *message = "--port needs a value (1 to 65535)";
                    return false;
                }
                // ++i consumes the next argument as the value even when it starts with dashes, so
                // it is never read as an option.
                value = arguments[++i];
            } else {
                // Seven characters drop the "--port=" prefix; a bare "--port=" yields an empty
                // value for parseServerPort to judge.
                value = argument.substr(7);
            }
            const std::optional<unsigned long> port = parseServerPort(value);
            if (!port) {
                *message = "invalid port \"" + value + "\" (expected 1 to 65535)";
                return false;
            }
            // A repeated --port overwrites the earlier one; for example, "--port 1 --port 2"
            // serves on 2.
            parsed.port = *port;
        } else {
            *message = "unknown option \"" + argument + "\"";
            return false;
        }
    }
    *options = parsed;
    return true;
}

std::string AppOptions::usage() {
    // The default is spliced in from kDefaultServerPort, so the help text follows the constant.
    return "usage: zuvarin [--port N] [--no-browser] [--headless] [--reindex] [--version] [--help]\n"
           "  --port N      port to serve on (1 to 65535; default " +
           std::to_string(kDefaultServerPort) +
           "); in the window, the port field's value\n"
           "  --no-browser  never open the server's URL in a browser\n"
           "  --headless    no window: start serving at once, log to standard output, stop on SIGINT, SIGTERM or "
           "SIGHUP\n"
           "  --reindex     rebuild the index from the stored files before serving (the old one is kept aside)\n"
           "  --version     print the version and exit\n"
           "  -h, --help    print this text and exit\n"
           "Studies, their index and uploads live under ~/ZuvData.\n";
}

// ZUV_APP_VERSION has to expand to a string literal for this adjacent-literal concatenation to
// compile.
std::string AppOptions::versionLine() { return "zuvarin " ZUV_APP_VERSION "\n"; }
