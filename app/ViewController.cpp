/*
 * Builds the main window's widgets in code, then viewDidLoad styles them and makes the LogFeed.
 * The feed's sink appends lines to the log view, and its status observer retitles the button.
 * toggleServer reads the running state from the delegate's server on each click, then either stops
 * it or parses the port field and starts on that port. A failed start is shown through
 * alertPresenter_, which tests can replace. The delegate is held by reference and must outlive the
 * view; on destruction the feed is dropped before the widgets go.
 */
#include "app/ViewController.h"

#include <climits>
#include <optional>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/AppDelegate.h"
#include "app/LogFeed.h"
#include "platform/SystemLog.h"
#include "server/AppWebServer.h"
#include "server/ServerPort.h"

namespace {

// The field's value read as an integer the way the platform's text fields do: leading blanks
// skipped, an optional sign, then leading digits, saturating; "12abc" is 12 and "" or "abc" is 0.
long long integerValue(const QString& text) {
    const std::string bytes = text.toStdString();
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    bool negative = false;
    // The sign is consumed only when present, so "-12" reads as negative 12 and "12" as positive.
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
    long long value = 0;
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        const int digit = bytes[i] - '0';
        // The bound is checked before multiplying so the value never overflows;
        // "99999999999999999999" gives LLONG_MAX, and with a leading minus LLONG_MIN.
        if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    // Parsing stops at the first non-digit; for example, " -42x" gives -42.
    return negative ? -value : value;
}

QFont logFont() {
    QFont font(QStringLiteral("Menlo"));
    // When Menlo is not installed, the system's fixed-width font is used, still at 12 points.
    if (!QFontDatabase::hasFamily(font.family())) font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(12);
    return font;
}

void showCriticalAlert(QWidget* parent, const QString& message, const QString& informativeText) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Zuvarin"), message, QMessageBox::Ok, parent);
    box.setInformativeText(informativeText);
    // exec is modal and returns only after the user dismisses the box.
    box.exec();
}

// The text written back into the field when its value is not accepted as a port.
const QString kDefaultPortText = QString::number(kDefaultServerPort);

}  // namespace

const QString ViewController::kStartFailedMessage = QStringLiteral("サーバを起動できませんでした");

ViewController::ViewController(AppDelegate& appDelegate, QWidget* parent) : QWidget(parent), appDelegate_(appDelegate) {
    port_ = new QLineEdit(this);
    port_->setObjectName(QStringLiteral("port"));
    port_->setMaximumWidth(120);
    serverToggleButton_ = new QPushButton(QStringLiteral("Start"), this);
    serverToggleButton_->setObjectName(QStringLiteral("serverToggleButton"));
    logTextView_ = new QPlainTextEdit(this);
    logTextView_->setObjectName(QStringLiteral("logTextView"));

    auto* portLabel = new QLabel(tr("Port"), this);
    portLabel->setStyleSheet(QStringLiteral("color: rgb(220, 220, 220);"));
    auto* controls = new QHBoxLayout;
    controls->addWidget(portLabel);
    controls->addWidget(port_);
    controls->addWidget(serverToggleButton_);
    controls->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(logTextView_, 1);

    connect(serverToggleButton_, &QPushButton::clicked, this, &ViewController::toggleServer);
    // The default presenter parents the box to the top-level window, not to this widget.
    alertPresenter_ = [this](const QString& message, const QString& informativeText) {
        showCriticalAlert(window(), message, informativeText);
    };
    // Called last so that every widget exists before it is styled and the feed starts delivering
    // lines.
    viewDidLoad();
}

ViewController::~ViewController() {
    // The feed goes first: no line or status reaches this view once its teardown has begun.
    logFeed_.reset();
}

void ViewController::viewDidLoad() {
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgbF(0.1f, 0.125f, 0.15f, 1.0f));
    setPalette(colours);

    // Only an empty field is filled, so text already set before this point is kept.
    if (port_->text().isEmpty()) port_->setText(kDefaultPortText);
    updateServerButtonTitle();

    logTextView_->setReadOnly(true);
    logTextView_->setUndoRedoEnabled(false);
    // Past the block limit the oldest lines are dropped from the top as new ones arrive.
    logTextView_->setMaximumBlockCount(kMaximumLogLines);
    logTextView_->setFont(logFont());
    QPalette logColours = logTextView_->palette();
    logColours.setColor(QPalette::Base, Qt::black);
    logColours.setColor(QPalette::Text, QColor::fromRgbF(0, 1, 0, 1));
    logTextView_->setPalette(logColours);

    // At each status change the title is read again from the server itself, not from the notification.
    logFeed_ = std::make_unique<LogFeed>([this](const std::string& line) { appendLogLine(line); },
                                         [this] { updateServerButtonTitle(); });
}

void ViewController::updateServerButtonTitle() {
    AppWebServer* server = appDelegate_.appWebServer();
    // Before launch the delegate has no server, and the button reads "Start".
    serverToggleButton_->setText(server && server->isRunning() ? QStringLiteral("Stop") : QStringLiteral("Start"));
}

void ViewController::toggleServer() {
    systemLog("toggleServer clicked");
    AppWebServer* server = appDelegate_.appWebServer();
    if (server && server->isRunning()) {
        appDelegate_.stopWebServer();
        // The title is set at once as well as by the later status notification, so it never lags
        // the click.
        updateServerButtonTitle();
        return;
    }

    // The field is read as a number, the way text fields read one, then checked as any typed port is.
    const std::optional<unsigned long> typed = serverPortFromInteger(integerValue(port_->text()));
    // A value that is not accepted resets the field, and the start goes ahead on the default port
    // instead of failing.
    if (!typed) port_->setText(kDefaultPortText);
    const unsigned long port = typed.value_or(kDefaultServerPort);

    Error error;
    // The alert's informative text names the port actually tried, which is the default when the
    // field was reset.
    if (!appDelegate_.startWebServerOnPort(port, &error)) {
        if (alertPresenter_) {
            alertPresenter_(kStartFailedMessage, QString::fromStdString(AppDelegate::startFailureText(error, port)));
        }
    }
    // Retitled after failures too, so the button always matches whether the server runs.
    updateServerButtonTitle();
}

void ViewController::appendLogLine(const std::string& line) {
    logTextView_->appendPlainText(QString::fromStdString(line));
    // Scrolled to the end after each line so that the newest line stays in view.
    logTextView_->verticalScrollBar()->setValue(logTextView_->verticalScrollBar()->maximum());
}
