#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

// Set-up that must run in main before any thread starts (defined by suites that need it, such as
// loading the DICOM dictionary). Weak so that suites without it link as well.
void zuvTestSetUpBeforeThreads() __attribute__((weak));

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Servers started by tests must never announce themselves on a real network: without a system bus
    // address of its own, Avahi's client finds no daemon. Tests that want a daemon set up their own bus.
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zuvarin-tests", 0);
    if (zuvTestSetUpBeforeThreads) zuvTestSetUpBeforeThreads();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
