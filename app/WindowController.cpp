/*
 * Builds the main window around a ViewController that shares the AppDelegate, with a Quit item
 * that closes the window and an About item handed to the delegate. It then colours the window and
 * restores its saved frame. Closing the window saves the frame under one settings key and ends the
 * application.
 */
#include "app/WindowController.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QSettings>

#include "app/AppDelegate.h"
#include "app/ViewController.h"

namespace {
// Where the window's frame is kept between launches.
const QString kFrameSettingsKey = QStringLiteral("MainWindow/geometry");
}  // namespace

WindowController::WindowController(AppDelegate& appDelegate, QWidget* parent)
    : QMainWindow(parent), appDelegate_(appDelegate) {
    setWindowTitle(QStringLiteral("Zuvarin"));
    viewController_ = new ViewController(appDelegate_, this);
    setCentralWidget(viewController_);

    QMenu* fileMenu = menuBar()->addMenu(tr("&File"));
    QAction* quit = fileMenu->addAction(tr("&Quit"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    // Quit goes through close(), so closeEvent saves the frame whichever way the window is closed.
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* helpMenu = menuBar()->addMenu(tr("&Help"));
    QAction* about = helpMenu->addAction(tr("&About Zuvarin"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] { appDelegate_.menuAboutAction(this); });

    windowDidLoad();
}

void WindowController::windowDidLoad() {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgbF(0.4f, 0.4f, 0.4f, 0.9f));
    setPalette(colours);
    // This size holds only on a first launch: with nothing stored under the key, restoreGeometry
    // gets an empty array, fails and leaves 760x480.
    resize(760, 480);
    QSettings settings;
    restoreGeometry(settings.value(kFrameSettingsKey).toByteArray());
}

void WindowController::closeEvent(QCloseEvent* event) {
    QSettings settings;
    settings.setValue(kFrameSettingsKey, saveGeometry());
    event->accept();
    // Closing the main window quits the application, even with an About window still open.
    QCoreApplication::quit();
}
