#include "app/BrowserOpener.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

std::string BrowserOpener::googleChromePath() {
    for (const char* name : {"google-chrome-stable", "google-chrome"}) {
        QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty()) return path.toStdString();
    }
    return {};
}

void BrowserOpener::openURL(const std::string& url) {
    const QString target = QString::fromStdString(url);
    const std::string chrome = googleChromePath();
    if (!chrome.empty()) {
        QProcess::startDetached(QString::fromStdString(chrome), {target});
        return;
    }
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QDesktopServices::openUrl(QUrl(target));
        return;
    }
    // Without a GUI application (a headless run) the desktop's opener is called directly.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!opener.isEmpty()) QProcess::startDetached(opener, {target});
}
