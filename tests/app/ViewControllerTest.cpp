/*
 * Tests the main window's ViewController through its outlets: the port field, the server toggle
 * button and the read-only log view. Each test builds a WindowController on an AppDelegate whose
 * URL opener only records URLs in opened. It swaps in an alert presenter that collects alerts,
 * launches the delegate and shows the window, and TearDown terminates the delegate and waits for
 * the store's background sweeps. Log lines arrive as notifications posted from any thread and are
 * drained by processing Qt events, so most checks poll with processEventsUntil. logMessages strips
 * each line's time prefix and fails the test on any line that lacks one.
 */
#include "app/ViewController.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/WindowController.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "server/AppWebServer.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// One alert the view asked to show: its main message and its informative text.
struct Alert {
    QString message;
    QString informativeText;
};

// A listening TCP socket on every IPv4 interface, holding a port taken.
class PortHolder {
public:
    // Binds INADDR_ANY so the port is taken on every address, not only on loopback.
    explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        // The && skips listen when bind fails, and bound_ is then false.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
    }
    // Closing the socket frees the port as soon as the holder leaves scope.
    ~PortHolder() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

class ViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = std::make_unique<WindowController>(delegate);
        view = window_->viewController();
        // The presenter is replaced before the delegate launches, so every alert raised after that
        // point lands in alerts.
        view->setAlertPresenter([this](const QString& message, const QString& info) {
            alerts.push_back({message, info});
        });
        delegate.applicationDidFinishLaunching();
        window_->show();
    }

    void TearDown() override {
        // The delegate terminates first. Events are then pumped for 20 ms so its queued work runs
        // while the window still exists, and only after that is the window destroyed.
        delegate.applicationWillTerminate();
        processEventsFor(20ms);
        window_.reset();
        // The launch's store sweep reads the home folder, which goes back after this test.
        ZuvIngestStore::shared().waitForBackgroundSweeps();
    }

    // The log view's lines with their "[time] " removed; fails when a line lacks it.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        const QStringList lines = view->logTextView()->toPlainText().split('\n');
        // Matches a bracketed prefix that holds an h:mm:ss time, then a space, and captures the
        // rest of the line. For example, "[12:00:00] Web server started" yields "Web server
        // started".
        static const std::regex timed(R"(\[[^\]]*\d:\d\d:\d\d[^\]]*\] (.*))");
        for (const QString& line : lines) {
            const std::string text = line.toStdString();
            std::smatch match;
            // regex_match must match the whole line. A line without the prefix is reported and
            // skipped, so the remaining lines are still collected.
            if (!std::regex_match(text, match, timed)) {
                ADD_FAILURE() << "line without time: " << text;
                continue;
            }
            messages.push_back(match[1]);
        }
        return messages;
    }

    bool logContains(const std::string& fragment) const {
        return view->logTextView()->toPlainText().contains(QString::fromStdString(fragment));
    }

    void pressButton() { view->serverToggleButton()->click(); }

    std::string title() const { return view->serverToggleButton()->text().toStdString(); }

    // Declared first, so the temporary home is built before the delegate and the window and
    // destroyed after all of them.
    ScopedTemporaryHome home;
    std::vector<std::string> opened;
    // The opener records each URL it is asked to open and returns an empty string.
    AppDelegate delegate{[this](const std::string& url) {
        opened.push_back(url);
        return std::string();
    }};
    // window_ owns the window; view is a raw pointer into it and is valid only while window_ holds
    // that window.
    std::unique_ptr<WindowController> window_;
    ViewController* view = nullptr;
    std::vector<Alert> alerts;
};

TEST_F(ViewControllerTest, FirstLineIsTheStartedLineWithItsTime) {
    // A fresh window shows the default port 5555 and offers to start the server.
    EXPECT_EQ(title(), "Start");
    EXPECT_EQ(view->port()->text(), "5555");
    EXPECT_TRUE(view->logTextView()->isReadOnly());
    ASSERT_TRUE(processEventsUntil([&] { return !view->logTextView()->toPlainText().isEmpty(); }));
    EXPECT_EQ(logMessages(), std::vector<std::string>{"=== Zuvarin Started ==="});
}

TEST_F(ViewControllerTest, StartThenStopLogsTheirLinesInOrderAndFlipsTheTitle) {
    ScopedLogCapture systemLines;
    const std::string port = std::to_string(freeLoopbackPort());
    view->port()->setText(QString::fromStdString(port));

    pressButton();
    // The message after << is evaluated only when the assertion fails, which is exactly when
    // alerts[0] exists.
    ASSERT_TRUE(alerts.empty()) << alerts[0].informativeText.toStdString();
    EXPECT_EQ(title(), "Stop");
    // One press opens the server's URL through the delegate exactly once, and that URL must carry
    // the chosen port.
    ASSERT_EQ(opened.size(), 1u);
    const std::string url = delegate.appWebServer()->serverURL().value_or("");
    ASSERT_FALSE(url.empty());
    EXPECT_NE(url.find(":" + port), std::string::npos) << url;
    EXPECT_EQ(opened[0], url);
    ASSERT_TRUE(processEventsUntil([&] { return logContains("webServerDidStart:"); }));

    pressButton();
    EXPECT_EQ(title(), "Start");
    EXPECT_FALSE(delegate.appWebServer()->isRunning());
    ASSERT_TRUE(processEventsUntil([&] { return logContains("webServerDidStop:"); }));
    processEventsFor(50ms);

    // Compared for exact equality, so the test also fails on any extra line or any change in
    // order.
    const std::vector<std::string> expected = {
        "=== Zuvarin Started ===",     "Web server started: " + url,
        "Server URL: " + url,          "<DELEGATE METHOD \"webServerDidStart:\" CALLED>",
        "Web server stopped : " + url, "<DELEGATE METHOD \"webServerDidStop:\" CALLED>",
    };
    EXPECT_EQ(logMessages(), expected);
    size_t clicks = 0;
    // Each press writes one "toggleServer clicked" line to the system log, so two presses must
    // give 2.
    for (const auto& line : systemLines.lines()) clicks += line == "toggleServer clicked";
    EXPECT_EQ(clicks, 2u);
}

// name labels the test instance through PrintTo and RowName; typed is the text entered in the port
// field.
struct PortCase {
    const char* name;
    const char* typed;
};

class ViewControllerInvalidPort : public ViewControllerTest, public ::testing::WithParamInterface<PortCase> {};

// Any input that is not a usable port number resets the field to 5555 and starts the server there.
TEST_P(ViewControllerInvalidPort, ResetsTheFieldAndStartsOnTheDefaultPort) {
    view->port()->setText(QString::fromUtf8(GetParam().typed));
    pressButton();
    EXPECT_EQ(view->port()->text(), "5555");
    // The outcome depends on whether port 5555 is free on this machine, so either branch passes
    // when it is consistent with itself.
    if (alerts.empty()) {
        // The server runs on the default port...
        EXPECT_EQ(title(), "Stop");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_NE(opened[0].find(":5555"), std::string::npos) << opened[0];
    } else {
        // ...unless something else on this machine holds it.
        EXPECT_EQ(title(), "Start");
        EXPECT_TRUE(processEventsUntil([&] { return logContains("Web server start failed: "); }));
    }
}

// Zero and 65536 sit just outside the valid range, and the other cases are far out of range,
// negative, empty or not a number.
const PortCase kInvalidPorts[] = {
    {"Zero", "0"},      {"TooLarge", "70000"}, {"JustAboveRange", "65536"},
    {"Negative", "-1"}, {"Empty", ""},         {"NotANumber", "abc"},
};

// gtest uses this to print a case by its name rather than by its bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, ViewControllerInvalidPort, ::testing::ValuesIn(kInvalidPorts), RowName());

// A value such as " 12345abc" starts the server on 12345 while the field keeps the text exactly as
// typed.
TEST_F(ViewControllerTest, PortFieldIsReadLikeAnIntegerWithTrailingTextIgnored) {
    const std::string port = std::to_string(freeLoopbackPort());
    view->port()->setText(QString::fromStdString(" " + port + "abc"));
    pressButton();
    ASSERT_TRUE(alerts.empty()) << alerts[0].informativeText.toStdString();
    EXPECT_EQ(view->port()->text().toStdString(), " " + port + "abc");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find(":" + port), std::string::npos) << opened[0];
}

// The press happens while another socket holds the chosen port. The single alert must combine the
// system's text for EADDRINUSE with the port, as in "<reason> (port 12345)".
TEST_F(ViewControllerTest, PortInUseShowsTheAlertWithTheServerErrorAndThePort) {
    const int port = freeLoopbackPort();
    view->port()->setText(QString::number(port));
    {
        PortHolder holder(port);
        ASSERT_TRUE(holder.bound());
        // The press happens inside the block, so the holder frees the port right after the failed
        // start.
        pressButton();
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, QString::fromUtf8("サーバを起動できませんでした"));
    // The server's own text, then the port it was asked for.
    const std::string detail = alerts[0].informativeText.toStdString();
    const std::string reason = std::strerror(EADDRINUSE);
    EXPECT_EQ(detail, reason + " (port " + std::to_string(port) + ")");
    EXPECT_EQ(title(), "Start");
    EXPECT_TRUE(opened.empty());
    ASSERT_TRUE(processEventsUntil([&] { return logContains("Web server start failed: " + reason); }))
        << view->logTextView()->toPlainText().toStdString();

    // Once the port is free again, the same button starts the server.
    pressButton();
    // The second press succeeds on the same port and adds no further alert.
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(title(), "Stop");
    EXPECT_EQ(opened.size(), 1u);
}

// Two threads post 300 lines each. Their lines may interleave, but every line must arrive whole,
// and each thread's own lines must keep their order.
TEST_F(ViewControllerTest, LinesFromTwoThreadsArriveWholeAndInOrder) {
    constexpr int kLines = 300;
    auto poster = [](char tag) {
        for (int i = 0; i < kLines; ++i) postLogMessage(std::string(1, tag) + " line " + std::to_string(i));
    };
    std::thread a(poster, 'A');
    std::thread b(poster, 'B');
    a.join();
    b.join();
    // 1 + 2 * 300 = 601 blocks, counting the started line.
    ASSERT_TRUE(processEventsUntil([&] { return view->logTextView()->blockCount() >= 1 + 2 * kLines; }));
    processEventsFor(20ms);
    const auto messages = logMessages();
    ASSERT_EQ(messages.size(), 1u + 2 * kLines);
    int nextA = 0;
    int nextB = 0;
    // Starts at 1 to skip the started line; each line is assigned to a thread by its first
    // character.
    for (size_t i = 1; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        if (m[0] == 'A') {
            EXPECT_EQ(m, "A line " + std::to_string(nextA++));
        } else {
            EXPECT_EQ(m, "B line " + std::to_string(nextB++));
        }
    }
    EXPECT_EQ(nextA, kLines);
    EXPECT_EQ(nextB, kLines);
}

// The started line plus kMaximumLogLines + 4 posted lines is five lines over the bound.
TEST_F(ViewControllerTest, LogViewKeepsOnlyTheNewestLinesUpToItsBound) {
    // The started line and the first four posted lines are the five oldest, pushed out.
    const int posted = ViewController::kMaximumLogLines + 4;
    for (int i = 0; i < posted; ++i) postLogMessage("line " + std::to_string(i));
    const QTextDocument* document = view->logTextView()->document();
    const QString last = QString::fromStdString("] line " + std::to_string(posted - 1));
    // The long timeout allows for the cost of appending a bound's worth of lines.
    ASSERT_TRUE(processEventsUntil([&] { return document->lastBlock().text().endsWith(last); }, 120s));
    EXPECT_EQ(document->blockCount(), ViewController::kMaximumLogLines);
    EXPECT_TRUE(document->firstBlock().text().endsWith("] line 4")) << document->firstBlock().text().toStdString();
}

TEST_F(ViewControllerTest, RequestPathsCannotForgeLogLines) {
    postLogMessage("GET /api/x\n[12:00:00] Web server stopped");
    // Two blocks means the started line plus one line for the whole message: the embedded newline
    // did not split it.
    ASSERT_TRUE(processEventsUntil([&] { return view->logTextView()->blockCount() == 2; }));
    processEventsFor(20ms);
    EXPECT_EQ(view->logTextView()->blockCount(), 2);
    // In the C++ literal, "\\x0A" is the four characters backslash, x, 0 and A. The newline is
    // shown as that text instead of starting a new, forged line.
    EXPECT_EQ(logMessages().back(), "GET /api/x\\x0A[12:00:00] Web server stopped");
}

TEST_F(ViewControllerTest, StatusWithoutURLAndLogWithoutMessageAddNothing) {
    // A status notification without a URL, a log notification without a message key and one with
    // no payload at all must each leave the log unchanged.
    NotificationCenter::defaultCenter().post(ZuvServerStatusDidChangeNotification, {{"running", true}});
    NotificationCenter::defaultCenter().post(ZuvLogMessageNotification, {{"text", "no message key"}});
    NotificationCenter::defaultCenter().post(ZuvLogMessageNotification, nullptr);
    processEventsFor(50ms);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"=== Zuvarin Started ==="});
    // The title follows the server, not the notification.
    EXPECT_EQ(title(), "Start");
}

TEST_F(ViewControllerTest, NoLineReachesAViewThatIsGone) {
    // One line is queued while the view lives and one is posted after it is destroyed. Processing
    // both must not touch the destroyed view.
    postLogMessage("queued before the window closed");
    window_.reset();
    postLogMessage("posted after the window closed");
    processEventsFor(50ms);  // a crash or a sanitizer report here is the failure
    // A new window and view put the fixture back into the state TearDown expects.
    window_ = std::make_unique<WindowController>(delegate);
    view = window_->viewController();
}

TEST_F(ViewControllerTest, WindowAfterStartLooksRight) {
    view->port()->setText(QString::number(freeLoopbackPort()));
    pressButton();
    ASSERT_TRUE(processEventsUntil([&] { return logContains("webServerDidStart:"); }));
    postLogMessage("GET /api/studies");
    processEventsFor(100ms);
    // The whole window is grabbed and saved as a PNG in the artifacts folder for a person to
    // inspect; only the log view's colours are checked.
    const QPixmap picture = window_->grab();
    ASSERT_FALSE(picture.isNull());
    const std::string path = artifactsFolder() + "/main-window.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
    std::cout << "window picture: " << path << "\n";
    // The log view's background is black and its text green.
    const QImage image = view->logTextView()->viewport()->grab().toImage();
    // A pixel three in from the bottom-right corner is taken to be background, away from any text.
    EXPECT_EQ(image.pixelColor(image.width() - 3, image.height() - 3), QColor(Qt::black));
    bool green = false;
    // The scan stops at the first pixel that is strongly green with little red and blue, which
    // counts as text.
    for (int y = 0; y < image.height() && !green; ++y) {
        for (int x = 0; x < image.width() && !green; ++x) {
            const QColor c = image.pixelColor(x, y);
            green = c.green() > 150 && c.red() < 100 && c.blue() < 100;
        }
    }
    EXPECT_TRUE(green);
}

}  // namespace
