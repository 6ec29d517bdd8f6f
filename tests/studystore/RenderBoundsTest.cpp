// A thumbnail is bounded before anything is decoded: images that declare more than their pixel data
// holds, or whose render would take more than 256 MiB, are refused at once with the reason, and of a
// multi-frame image only the first frame is decoded.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bomb = SyntheticInstanceWriter::Bomb;

constexpr long kThumbnailSize = 240;

struct BombCase {
    const char* name;
    Bomb bomb;
    const char* reason;
};

const BombCase kBombCases[] = {
    {"FrameCount", Bomb::FrameCount, "the pixel data holds 2 bytes, enough for 1 of the 2147483647 frames declared"},
    {"Size", Bomb::Size,
     "the pixel data holds 10 bytes, but one frame of 65535 x 65535 pixels at 16 bits takes 8589672450"},
    {"Jpeg2000Header", Bomb::Jpeg2000Header, "the compressed frame declares 60000 x 60000 pixels, the image 64 x 64"},
};

class RenderBoundsTest : public testing::TestWithParam<BombCase> {
protected:
    // Ingests a file written by write (given its path) and returns its SOP Instance UID.
    template <typename Write>
    std::string store(const SyntheticInstanceWriter::Instance& instance, Write write) {
        const std::string path = folder_.path() + "/" + makeUUIDString() + ".dcm";
        EXPECT_TRUE(write(path));
        Error error;
        EXPECT_TRUE(ZuvIngestStore::shared().ingestIncomingFileAtPath(path, "upload.dcm", nullptr, &error))
            << error.message;
        return instance.sopUID;
    }

    ScopedTemporaryHome home_;
    ScopedTemporaryFolder folder_;
};

TEST_P(RenderBoundsTest, ABombIsRefusedAtOnceWithTheReason) {
    const auto instance = SyntheticInstanceWriter::numbered(0, 0, 0);
    const std::string sopUID = store(instance, [&](const std::string& path) {
        return SyntheticInstanceWriter::writeBomb(path, instance, GetParam().bomb);
    });
    resetPeakResidentBytes();
    const uint64_t before = residentBytes();
    const auto started = Clock::now();
    Error error;
    EXPECT_FALSE(ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(sopUID, kThumbnailSize, &error));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(error.code, 1160);
    EXPECT_EQ(error.message, std::string("thumbnail render failed: ") + GetParam().reason);
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peakResidentBytes(), before + (16u << 20));
    }
}

void PrintTo(const BombCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Bombs, RenderBoundsTest, testing::ValuesIn(kBombCases), RowName());

TEST_F(RenderBoundsTest, AnImageWhoseRenderTakesOverTheBoundIsRefused) {
    // 7400 x 7400 pixels of 16 bits: under 64 megapixels, and all of its pixel data is there.
    auto instance = SyntheticInstanceWriter::numbered(1, 0, 0);
    instance.rows = instance.columns = 7400;
    const std::string sopUID =
        store(instance, [&](const std::string& path) { return SyntheticInstanceWriter::write(path, instance); });
    resetPeakResidentBytes();
    const uint64_t before = residentBytes();
    Error error;
    EXPECT_FALSE(ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(sopUID, kThumbnailSize, &error));
    EXPECT_EQ(error.message,
              "thumbnail render failed: rendering one frame of 7400 x 7400 pixels at 16 bits takes about 261 MiB, more "
              "than the 256 MiB a thumbnail may use");
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peakResidentBytes(), before + (16u << 20));
    }
}

TEST_F(RenderBoundsTest, OnlyTheFirstFrameIsDecoded) {
    // 60 frames of 512 x 512 x 16 bits: 30 MiB of pixel data, 0.5 MiB a frame.
    auto instance = SyntheticInstanceWriter::numbered(2, 0, 0);
    instance.rows = instance.columns = 512;
    instance.numberOfFrames = "60";
    const std::string sopUID =
        store(instance, [&](const std::string& path) { return SyntheticInstanceWriter::write(path, instance); });
    resetPeakResidentBytes();
    const uint64_t before = residentBytes();
    Error error;
    const auto jpeg = ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(sopUID, kThumbnailSize, &error);
    ASSERT_TRUE(jpeg) << error.message;
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peakResidentBytes(), before + (16u << 20));
    }
}

// Compressed frames whose headers agree with the image render as before: the header check reads
// JPEG-LS (a frame marker of its own) as well as the JPEG processes.
TEST_F(RenderBoundsTest, AJpegLsImageRenders) {
    const std::string path = folder_.path() + "/jpegls.dcm";
    const CommandResult encoded =
        runCommand("dcmcjpls " + shellQuote(fixturePath("mono16.dcm")) + " " + shellQuote(path) + " 2>&1");
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    const nlohmann::json stored = ingestCopy(path);
    Error error;
    EXPECT_TRUE(ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(stored["sopUID"], kThumbnailSize, &error))
        << error.message;
}

}  // namespace
