/*
 * Unit tests for the pure helpers of ThumbnailImage: turning a requested pixel size into a size
 * limit, fitting an image into that limit without changing its aspect ratio, area-averaging
 * downscale, and grey JPEG encoding. The limit and size checks are parameterised over tables whose
 * rows are named through RowName. The downscale tests use small images whose expected pixels can
 * be worked out by hand, plus a ramp that compares whole and fractional scale factors.
 */
#include "studystore/ThumbnailImage.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "support/RowName.h"

namespace {

// One row of the table: the requested size is a long so that values outside int can be tried.
struct LimitCase {
    const char* name;
    long requested;
    int limit;
};

// Anything under 64 becomes 64; otherwise only the low 32 bits decide. With a 64-bit long,
// LONG_MAX keeps 0xFFFFFFFF, which is -1 as an int32 and so clamps to 64. 2^32 + 100 keeps 100.
const LimitCase kLimitCases[] = {
    {"Zero", 0, 64},
    {"Negative", -5, 64},
    {"BelowFloor", 63, 64},
    {"AtFloor", 64, 64},
    {"Typical", 240, 240},
    {"TwoToThe31", 2147483648L, 64},          // wraps to a negative 32-bit number
    {"TwoToThe32Plus100", 4294967396L, 100},  // only the low 32 bits count
    {"LargestInt32", 2147483647L, 2147483647},
    {"LongMax", LONG_MAX, 64},
};

class ThumbnailLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(ThumbnailLimitTest, LimitFromRequestedSize) {
    EXPECT_EQ(ThumbnailImage::sizeLimitForMaxPixelSize(GetParam().requested), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, ThumbnailLimitTest, testing::ValuesIn(kLimitCases), RowName());

struct SizeCase {
    const char* name;
    std::size_t width, height;
    int limit;
    std::size_t scaledWidth, scaledHeight;
};

// The longer side is fitted to the limit and the other side is scaled by the same ratio, rounded
// half up and kept at least 1; an image already within the limit keeps its size. For example,
// 256x129 at 128 gives 128 x 64.5, rounded to 65, and 2000x1 at 64 gives 64 x 0.032, held at 1.
const SizeCase kSizeCases[] = {
    {"FitsExactly", 64, 64, 64, 64, 64},       {"SmallerIsNeverEnlarged", 200, 100, 240, 200, 100},
    {"WideHalves", 512, 256, 240, 240, 120},   {"HalfRoundsUp", 256, 129, 128, 128, 65},
    {"ThinKeepsOnePixel", 2000, 1, 64, 64, 1}, {"TallLimitedByHeight", 100, 1000, 250, 25, 250},
    {"SquareHalved", 512, 512, 256, 256, 256},
};

class ThumbnailSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(ThumbnailSizeTest, ScaledSize) {
    const SizeCase& c = GetParam();
    const auto [width, height] = ThumbnailImage::scaledSize(c.width, c.height, c.limit);
    EXPECT_EQ(width, c.scaledWidth);
    EXPECT_EQ(height, c.scaledHeight);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThumbnailSizeTest, testing::ValuesIn(kSizeCases), RowName());

TEST(ThumbnailImageTest, DownscaleAveragesTheCoveredArea) {
    // 4x2 image shrunk to 2x1: each destination pixel is the mean of a 2x2 block.
    ThumbnailImage image(4, 2, {0, 100, 200, 255, 50, 150, 255, 255});
    const ThumbnailImage small = image.downscaled(2, 1);
    ASSERT_EQ(small.width(), 2u);
    ASSERT_EQ(small.height(), 1u);
    EXPECT_EQ(small.pixel(0, 0), 75);   // (0 + 100 + 50 + 150) / 4
    EXPECT_EQ(small.pixel(1, 0), 241);  // (200 + 255 + 255 + 255) / 4 = 241.25
}

TEST(ThumbnailImageTest, DownscaleWeighsPartialPixels) {
    // Three pixels into two: the middle one is split half and half.
    ThumbnailImage image(3, 1, {0, 90, 180});
    const ThumbnailImage small = image.downscaled(2, 1);
    EXPECT_EQ(small.pixel(0, 0), 30);   // (0 * 1 + 90 * 0.5) / 1.5
    EXPECT_EQ(small.pixel(1, 0), 150);  // (90 * 0.5 + 180 * 1) / 1.5
}

TEST(ThumbnailImageTest, FlatImageStaysFlat) {
    ThumbnailImage image(997, 313, std::vector<std::uint8_t>(997 * 313, 77));
    const ThumbnailImage small = image.downscaled(240, 75);
    for (std::size_t y = 0; y < small.height(); ++y) {
        for (std::size_t x = 0; x < small.width(); ++x) ASSERT_EQ(small.pixel(x, y), 77);
    }
}

TEST(ThumbnailImageTest, WholeFactorsAndFractionalFactorsAgree) {
    // A ramp shrunk by exactly 4 (block means) and by a hair less than 4 (weighted areas) stays close.
    std::vector<std::uint8_t> pixels(400 * 200);
    for (std::size_t y = 0; y < 200; ++y) {
        // A diagonal ramp: x + y runs from 0 to 598, so the values span 0 to 255.
        for (std::size_t x = 0; x < 400; ++x) pixels[y * 400 + x] = static_cast<std::uint8_t>((x + y) * 255 / 598);
    }
    const ThumbnailImage view = ThumbnailImage::viewing(400, 200, pixels.data());
    const ThumbnailImage whole = view.downscaled(100, 50);
    // 400/101 is about 3.96, so here destination pixels straddle source pixel boundaries, unlike
    // with the exact factor of 4 above.
    const ThumbnailImage fractional = view.downscaled(101, 51);
    unsigned blockSum = 0;  // the 4x4 block that makes destination pixel (10, 5)
    for (std::size_t y = 20; y < 24; ++y) {
        for (std::size_t x = 40; x < 44; ++x) blockSum += pixels[y * 400 + x];
    }
    // Pixel (10, 5) covers source columns 40..43 and rows 20..23; adding 8 before dividing by 16
    // expects the block mean rounded to nearest.
    EXPECT_EQ(whole.pixel(10, 5), (blockSum + 8) / 16);
    // The last pixel of each output is compared, so the right and bottom edges of the fractional
    // grid are checked too.
    EXPECT_NEAR(whole.pixel(99, 49), fractional.pixel(100, 50), 3);
    EXPECT_NEAR(whole.pixel(50, 25), fractional.pixel(50, 25), 3);
}

TEST(ThumbnailImageTest, JpegIsGreyAndOfTheImageSize) {
    std::vector<std::uint8_t> pixels(130 * 70);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 251);
    const auto jpeg = ThumbnailImage(130, 70, pixels).jpegData(72);
    ASSERT_TRUE(jpeg.has_value());
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = -1, colorspace = -1;
    // Only the header is read; grey subsampling and a grey colour space show that the encoder
    // wrote a single-channel JPEG.
    ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colorspace), 0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 130);
    EXPECT_EQ(height, 70);
    EXPECT_EQ(subsampling, TJSAMP_GRAY);
    EXPECT_EQ(colorspace, TJCS_GRAY);
}

}  // namespace
