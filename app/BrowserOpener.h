#pragma once

#include <string>

// Opens the server's URL for the user: in Google Chrome when it is installed, otherwise in the
// desktop's default browser. The browser runs detached and outlives the app; the outcome is not
// reported.
class BrowserOpener {
public:
    // Opens url; returns at once.
    static void openURL(const std::string& url);

    // The path of an installed Google Chrome (google-chrome-stable or google-chrome on PATH), or "".
    static std::string googleChromePath();
};
