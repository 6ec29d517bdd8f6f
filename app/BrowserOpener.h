#pragma once

#include <string>

// Opens the server's URL for the user: in Google Chrome when it is installed, otherwise in the
// desktop's default browser. The browser runs detached and outlives the app; once it has been
// started, what it does is not followed.
class BrowserOpener {
public:
    // Opens url; returns at once: "" once a browser (or the desktop's opener) has started, otherwise
    // why none could be.
    static std::string openURL(const std::string& url);

    // The path of an installed Google Chrome (google-chrome-stable or google-chrome on PATH), or "".
    static std::string googleChromePath();
};
