#include <csignal>

#include <gtest/gtest.h>

// Set-up that must run in main before any thread starts (defined by suites that need it, such as
// loading the DICOM dictionary). Weak so that suites without it link as well.
void zuvTestSetUpBeforeThreads() __attribute__((weak));

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (zuvTestSetUpBeforeThreads) zuvTestSetUpBeforeThreads();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
