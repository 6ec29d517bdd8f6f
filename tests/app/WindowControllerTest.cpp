/*
 * Tests WindowController's Help menu, its memory of the window frame and its central content, each
 * test with a temporary home and a delegate built from an empty argument. menuAction walks every
 * top-level menu of the menu bar and compares item texts with their '&' mnemonic markers removed,
 * so "&About Zuvarin" matches "About Zuvarin".
 */
#include "app/WindowController.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/ViewController.h"
#include "app/WindowControllerAbout.h"
#include "support/TestSupport.h"

namespace {

QAction* menuAction(QMainWindow& window, const QString& text) {
    for (QAction* menu : window.menuBar()->actions()) {
        for (QAction* action : menu->menu()->actions()) {
            if (action->text().remove('&') == text) return action;
        }
    }
    return nullptr;
}

class WindowControllerTest : public ::testing::Test {
protected:
    ScopedTemporaryHome home;
    AppDelegate delegate{{}};
};

TEST_F(WindowControllerTest, HelpMenuOpensTheAboutWindow) {
    WindowController window(delegate);
    window.show();
    QAction* about = menuAction(window, "About Zuvarin");
    ASSERT_NE(about, nullptr);
    about->trigger();
    // The About window is found as a child of the main window, and it must be exactly one, visible
    // and top-level.
    const auto opened = window.findChildren<WindowControllerAbout*>();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0]->isVisible());
    EXPECT_TRUE(opened[0]->isWindow());
}

TEST_F(WindowControllerTest, FrameIsRememberedForTheNextWindow) {
    QRect frame;
    {
        WindowController window(delegate);
        window.show();
        window.setGeometry(120, 140, 820, 530);
        // Pumping events lets the new geometry settle before it is read back.
        processEventsFor(std::chrono::milliseconds(20));
        frame = window.geometry();
        window.close();
    }
    WindowController next(delegate);
    // A second window built after the first closed must open at the remembered size; only the size
    // is compared.
    EXPECT_EQ(next.geometry().size(), frame.size());
}

TEST_F(WindowControllerTest, ContentIsTheViewControllerWithItsOutlets) {
    WindowController window(delegate);
    ViewController* view = window.viewController();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window.centralWidget(), view);
    EXPECT_NE(view->port(), nullptr);
    EXPECT_NE(view->serverToggleButton(), nullptr);
    EXPECT_NE(view->logTextView(), nullptr);
    EXPECT_EQ(window.windowTitle(), "Zuvarin");
}

}  // namespace
