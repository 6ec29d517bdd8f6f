// incoming/failed holds at most 1 GiB and 7 days of refused uploads at every moment, not only after a
// restart: each file set aside first makes room for itself, oldest first.

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "platform/FileSystem.h"
#include "studystore/FailedFolder.h"
#include "studystore/ZuvIngestStore.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kUploadBytes = 16u << 20;

class FailedFolderTest : public testing::Test {
protected:
    ZuvIngestStore& store = ZuvIngestStore::shared();
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;
    const std::string failedDir = testDataRoot() + "/incoming/failed";

    // A file of zero bytes (no DICOM file), sparse: its size counts, the disk stays empty.
    std::string zeros(const std::string& name, std::uintmax_t size) {
        const std::string path = uploads.path() + "/" + name;
        writeFile(path, "");
        fs::resize_file(path, size);
        return path;
    }

    // Refuses one upload of kUploadBytes; true when it was refused.
    bool refuse(const std::string& name) {
        Error error;
        return !store.ingestIncomingFileAtPath(zeros(name, kUploadBytes), name, nullptr, &error) &&
               error.message == "not a DICOM file";
    }

    std::uintmax_t failedBytes() {
        std::uintmax_t total = 0;
        for (const std::string& name : folderEntries(failedDir)) total += fs::file_size(failedDir + "/" + name);
        return total;
    }
};

TEST_F(FailedFolderTest, RefusedUploadsNeverHoldMoreThanOneGibibyte) {
    std::uintmax_t most = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(refuse("one-" + std::to_string(i) + ".dcm"));
        most = std::max(most, failedBytes());
    }
    EXPECT_EQ(most, FailedFolder::kMaxBytes);
    // The newest stay.
    EXPECT_EQ(folderEntries(failedDir).size(), FailedFolder::kMaxBytes / kUploadBytes);
    for (const std::string& name : folderEntries(failedDir)) {
        EXPECT_GE(std::stoi(name.substr(name.find("_one-") + 5)), 36) << name;
    }

    // Many at once: each one makes its own room.
    std::atomic<int> refused{0};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 8; ++t) {
        uploaders.emplace_back([&, t] {
            for (int i = 0; i < 13; ++i) refused += refuse("many-" + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (std::thread& uploader : uploaders) uploader.join();
    EXPECT_EQ(refused, 104);
    EXPECT_EQ(failedBytes(), FailedFolder::kMaxBytes);
}

TEST_F(FailedFolderTest, ARefusedUploadLargerThanTheCapIsNotKept) {
    const std::string huge = zeros("huge.dcm", FailedFolder::kMaxBytes + 1);
    ScopedLogCapture log;
    Error error;
    EXPECT_FALSE(store.ingestIncomingFileAtPath(huge, "huge.dcm", nullptr, &error));
    EXPECT_EQ(error.message, "not a DICOM file");
    EXPECT_FALSE(fs::exists(huge));
    EXPECT_TRUE(folderEntries(failedDir).empty());
    EXPECT_TRUE(log.contains("[Ingest] not kept in incoming/failed: " + huge + " is larger than 1 GiB"));
}

TEST_F(FailedFolderTest, AFileSetAsideIsKeptSevenDaysFromThen) {
    // Written a month ago, refused now.
    const std::string old = zeros("old.dcm", 100);
    const time_t monthAgo = ::time(nullptr) - 30 * 24 * 3600;
    const struct utimbuf times { monthAgo, monthAgo };
    ASSERT_EQ(::utime(old.c_str(), &times), 0);
    EXPECT_FALSE(store.ingestIncomingFileAtPath(old, "old.dcm", nullptr, nullptr));
    ASSERT_EQ(folderEntries(failedDir).size(), 1u);
    EXPECT_EQ(FailedFolder::trim(testDataRoot()), 0);
    EXPECT_EQ(folderEntries(failedDir).size(), 1u);
}

}  // namespace
