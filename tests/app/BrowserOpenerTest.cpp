/*
 * Tests finding Google Chrome on PATH and opening a URL with it. Each test points PATH at a
 * temporary folder that holds shell-script browsers. openURL answers an empty string on success,
 * or text saying why no browser started.
 */
#include "app/BrowserOpener.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "support/TestSupport.h"

namespace {

// A stand-in browser that records its arguments in record.
void writeFakeBrowser(const std::string& path, const std::string& record) {
    // The script writes its arguments one per line to record.part and then renames it to record. A
    // test that waits for record therefore never reads a half-written file.
    writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shellQuote(record) + ".part\nmv " + shellQuote(record) +
                        ".part " + shellQuote(record) + "\n");
    ::chmod(path.c_str(), 0755);
}

// google-chrome is found on its own, and google-chrome-stable wins once both exist.
TEST(BrowserOpener, PrefersGoogleChromeStable) {
    ScopedTemporaryFolder bin;
    writeFakeBrowser(bin.path() + "/google-chrome", bin.path() + "/unused");
    ScopedEnvironmentVariable path("PATH", bin.path());
    EXPECT_EQ(BrowserOpener::googleChromePath(), bin.path() + "/google-chrome");
    writeFakeBrowser(bin.path() + "/google-chrome-stable", bin.path() + "/unused");
    EXPECT_EQ(BrowserOpener::googleChromePath(), bin.path() + "/google-chrome-stable");
}

TEST(BrowserOpener, NoChromeOnPath) {
    ScopedTemporaryFolder bin;
    ScopedEnvironmentVariable path("PATH", bin.path());
    EXPECT_EQ(BrowserOpener::googleChromePath(), "");
}

// A URL with &, quotes and a space must reach the browser as one unchanged argument.
TEST(BrowserOpener, OpensTheURLInChromeAsItsOnlyArgument) {
    ScopedTemporaryFolder bin;
    const std::string record = bin.path() + "/opened";
    writeFakeBrowser(bin.path() + "/google-chrome-stable", record);
    // /usr/bin and /bin stay on PATH so the fake browser can run mv.
    ScopedEnvironmentVariable path("PATH", bin.path() + ":/usr/bin:/bin");
    EXPECT_EQ(BrowserOpener::openURL("http://127.0.0.1:5555/?a=1&b='x y'"), "");
    // The browser runs apart from openURL, so the test waits for its record.
    ASSERT_TRUE(processEventsUntil([&] { return std::filesystem::exists(record); }));
    EXPECT_EQ(readFile(record), "http://127.0.0.1:5555/?a=1&b='x y'\n");
}

// A Chrome that is on PATH but cannot be run is named in the answer.
TEST(BrowserOpener, ChromeThatCannotStartIsSaid) {
    ScopedTemporaryFolder bin;
    const std::string chrome = bin.path() + "/google-chrome-stable";
    // The interpreter named in the script doesn't exist, so starting it fails.
    writeFile(chrome, "#!/nonexistent/interpreter\n");
    ::chmod(chrome.c_str(), 0755);
    ScopedEnvironmentVariable path("PATH", bin.path());
    EXPECT_EQ(BrowserOpener::openURL("http://127.0.0.1:5555/"), chrome + " could not be started");
}

// Nothing to open a browser with: the desktop's opener is not found, and the answer says so.
TEST(BrowserOpener, NoBrowserAtAllIsSaid) {
    ScopedTemporaryFolder bin;
    ScopedEnvironmentVariable path("PATH", bin.path());
    // With no Chrome on PATH and BROWSER empty, the answer must not be empty.
    ScopedEnvironmentVariable browser("BROWSER", "");
    EXPECT_NE(BrowserOpener::openURL("http://127.0.0.1:5555/"), "");
}

}  // namespace
