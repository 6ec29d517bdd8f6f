#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "platform/NotificationCenter.h"

class AppDelegate;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The main window's content: the port field, the Start/Stop button and the read-only log view that
// shows every line the web service posts, each with the local time of day.
class ViewController : public QWidget
{
    Q_OBJECT

public:
    // Shows the alert of a failed start: its message and informative text.
    using AlertPresenter = std::function<void(const QString& message, const QString& informativeText)>;

    // The alert message of a failed start ("starting the server failed").
    static const QString kStartFailedMessage;

    explicit ViewController(AppDelegate& appDelegate, QWidget* parent = nullptr);
    ~ViewController() override;

    // The application's delegate, through which the server is started and stopped.
    AppDelegate& appDelegate() const { return appDelegate_; }

    // "Stop" while the server runs, otherwise "Start".
    void updateServerButtonTitle();

    // The button's action: stops a running server, or starts it on the port in the field.
    void toggleServer();

    // Observer of the status notification (main thread): button title and "Server URL: ..." line.
    void handleServerStatusChange(const Notification& notification);

    // Observer of the log notification (any thread): queues its "message" for the log view.
    void appendLog(const Notification& notification);

    // Appends "[time] text" to the log view on the main thread, the time taken when it is appended.
    void appendLogMessage(const std::string& text);

    // Replaces how a failed start is shown (tests observe it instead of a modal dialog).
    void setAlertPresenter(AlertPresenter presenter) { alertPresenter_ = std::move(presenter); }

    // The outlets.
    QPushButton* serverToggleButton() const { return serverToggleButton_; }
    QPlainTextEdit* logTextView() const { return logTextView_; }
    QLineEdit* port() const { return port_; }

private:
    void viewDidLoad();
    void appendLogLineNow(const std::string& text);

    AppDelegate& appDelegate_;
    QPushButton* serverToggleButton_ = nullptr;
    QPlainTextEdit* logTextView_ = nullptr;
    QLineEdit* port_ = nullptr;
    AlertPresenter alertPresenter_;
    NotificationCenter::Token statusObserver_ = 0;
    NotificationCenter::Token logObserver_ = 0;
};
