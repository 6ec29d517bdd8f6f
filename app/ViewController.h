#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

class AppDelegate;
class LogFeed;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The main window's content: the port field, the Start/Stop button and the read-only log view that
// shows every line the web service posts, each with the local time of day.
class ViewController : public QWidget {
    Q_OBJECT

public:
    // Shows the alert of a failed start: its message and informative text.
    using AlertPresenter = std::function<void(const QString& message, const QString& informativeText)>;

    // The alert message of a failed start ("starting the server failed").
    static const QString kStartFailedMessage;

    // The most lines the log view keeps; past it the oldest go, so a long session's log cannot
    // take all memory (every request adds a line).
    static constexpr int kMaximumLogLines = 100000;

    explicit ViewController(AppDelegate& appDelegate, QWidget* parent = nullptr);
    ~ViewController() override;

    // The application's delegate, through which the server is started and stopped.
    AppDelegate& appDelegate() const { return appDelegate_; }

    // "Stop" while the server runs, otherwise "Start".
    void updateServerButtonTitle();

    // The button's action: stops a running server, or starts it on the port in the field.
    void toggleServer();

    // Replaces how a failed start is shown (tests observe it instead of a modal dialog).
    void setAlertPresenter(AlertPresenter presenter) { alertPresenter_ = std::move(presenter); }

    // The outlets.
    QPushButton* serverToggleButton() const { return serverToggleButton_; }
    QPlainTextEdit* logTextView() const { return logTextView_; }
    QLineEdit* port() const { return port_; }

private:
    void viewDidLoad();
    void appendLogLine(const std::string& line);

    AppDelegate& appDelegate_;
    QPushButton* serverToggleButton_ = nullptr;
    QPlainTextEdit* logTextView_ = nullptr;
    QLineEdit* port_ = nullptr;
    AlertPresenter alertPresenter_;
    std::unique_ptr<LogFeed> logFeed_;
};
