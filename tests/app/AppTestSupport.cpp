#include "AppTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QSettings>
#include <gtest/gtest.h>

#include "app/QtMainQueue.h"
#include "studystore/ZuvIngestStore.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The suite's QApplication and Qt main queue, made once and torn down after the last test, while
// Qt's own globals still exist.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        application_ = std::make_unique<QApplication>(argc_, argv_);
        // Window frames remembered by tests stay in a folder of their own.
        settings_ = std::make_unique<ScopedTemporaryFolder>();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings_->path()));
        queue_ = std::make_unique<QtMainQueue>();
        MainQueue::setMain(queue_.get());
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents();
        MainQueue::setMain(nullptr);
        queue_.reset();
        application_.reset();
        settings_.reset();
    }

private:
    int argc_ = 1;
    char name_[10] = "app_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<QtMainQueue> queue_;
    std::unique_ptr<ScopedTemporaryFolder> settings_;
};

}  // namespace

void zuvTestSetUpBeforeThreads() {
    // Windows render off screen: no display is needed and nothing appears on one.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The server publishes itself through Avahi over the system bus; with no bus to reach, nothing
    // is announced on the network from a test.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zuvarin-tests", 1);
    loadDicomDictionary();
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);  // owned by GoogleTest
}

bool processEventsUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    processEventsUntil([] { return false; }, duration);
}

std::string binaryFolder() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

std::string artifactsFolder() {
    const fs::path folder = fs::path(binaryFolder()).parent_path() / "test-artifacts";
    fs::create_directories(folder);
    return folder.string();
}

void copyWithNewInstanceUID(const std::string& source, const std::string& destination) {
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    CommandResult result = runCommand("dcmodify -nb -gin " + shellQuote(destination) + " 2>&1");
    if (result.status != 0) throw std::runtime_error("dcmodify failed: " + result.output);
}
