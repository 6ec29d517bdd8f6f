#pragma once

#include <QWidget>

// The About window: the application's name, version and what it is. A separate top-level window,
// deleted when closed.
class WindowControllerAbout : public QWidget {
    Q_OBJECT

public:
    explicit WindowControllerAbout(QWidget* parent = nullptr);

private:
    void windowDidLoad();
};
