/*
 * Tries browsers in a fixed order: Chrome on PATH, then the desktop's URL handler in a GUI
 * application, then xdg-open. Each attempt gives "" once something has started, or a reason when
 * it has not.
 */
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

std::string BrowserOpener::openURL(const std::string& url) {
    const QString target = QString::fromStdString(url);
    const std::string chrome = googleChromePath();
    if (!chrome.empty()) {
        // A Chrome that is found but fails to start returns its error; the desktop browser is not
        // tried then.
        if (QProcess::startDetached(QString::fromStdString(chrome), {target})) return {};
        return chrome + " could not be started";
    }
    // The cast is non-null only when the running application is a GUI one, which QDesktopServices
    // needs.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (QDesktopServices::openUrl(QUrl(target))) return {};
        return "the desktop has no browser to open it with";
    }
    // Without a GUI application (a headless run) the desktop's opener is called directly.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return "neither Google Chrome nor xdg-open (from xdg-utils) is installed";
    if (QProcess::startDetached(opener, {target})) return {};
    return opener.toStdString() + " could not be started";
}
