#pragma once

#include <QMainWindow>

class AppDelegate;
class ViewController;

// The main window: holds the ViewController, the File and Help menus, and remembers its frame
// between launches.
class WindowController : public QMainWindow {
    Q_OBJECT

public:
    explicit WindowController(AppDelegate& appDelegate, QWidget* parent = nullptr);

    // The window's content.
    ViewController* viewController() const { return viewController_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad();

    AppDelegate& appDelegate_;
    ViewController* viewController_ = nullptr;
};
