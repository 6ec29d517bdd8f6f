/*
 * End-to-end tests of ZuvIngestStore::thumbnailJPEGDataForSOPUID. Each test ingests a DICOM
 * fixture through ingestCopy, asks for a thumbnail by the sopUID the ingest record reports, and
 * decodes the returned bytes with libjpeg-turbo. The checks cover output size against the
 * requested limit, grey output, MONOCHROME1 inversion, agreement between two sizes, and the
 * encoder quality read back from the quantisation tables. They also cover the error domain, code
 * and message for each kind of failure. Every test holds a ScopedTemporaryHome for as long as it
 * runs, so each works under its own temporary home.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

// A decoded thumbnail: size, colour space and grey pixels.
struct DecodedJpeg {
    int width = 0;
    int height = 0;
    int colorspace = -1;
    std::vector<std::uint8_t> grey;
};

// Reads the header first to size the buffer, then decompresses straight to 8-bit grey with pitch
// 0, meaning packed rows of one byte per pixel. Either failure returns an AssertionFailure
// carrying the libjpeg-turbo message, so ASSERT_TRUE on this call prints why it failed.
testing::AssertionResult decodeJpeg(const std::vector<std::uint8_t>& jpeg, DecodedJpeg& out) {
    // tjDestroy is the deleter, so the handle is released on every return path.
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    int subsampling = -1;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling,
                            &out.colorspace) != 0) {
        return testing::AssertionFailure() << "not a JPEG: " << tjGetErrorStr2(decoder.get());
    }
    out.grey.resize(static_cast<std::size_t>(out.width) * out.height);
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), out.grey.data(), out.width, 0, out.height, TJPF_GRAY,
                      0) != 0) {
        return testing::AssertionFailure() << "JPEG does not decode: " << tjGetErrorStr2(decoder.get());
    }
    return testing::AssertionSuccess();
}

struct RenderCase {
    const char* name;
    const char* fixture;
    long maxPixel;
    int width;
    int height;
};

// Expected sizes follow the same limit and fit rules as the unit tests. mono16 renders at 512
// square, so 4096 leaves it unchanged, 0 clamps to 64, and 2^32 + 100 keeps its low bits, 100. The
// 64-pixel mono8 image is never enlarged.
const RenderCase kRenderCases[] = {
    {"Mono16Shrunk", "mono16.dcm", 240, 240, 240},
    {"Mono16AtHalf", "mono16.dcm", 256, 256, 256},
    {"Mono16NeverEnlarged", "mono16.dcm", 4096, 512, 512},
    {"Mono16SmallestLimit", "mono16.dcm", 0, 64, 64},
    {"Mono16LowBitsOfHugeRequest", "mono16.dcm", 4294967396L, 100, 100},
    {"Mono8AtOwnSize", "mono8.dcm", 64, 64, 64},
    {"Mono8NeverEnlarged", "mono8.dcm", 240, 64, 64},
    {"Monochrome1", "mono1.dcm", 240, 64, 64},
    {"MultiFrame", "multiframe.dcm", 240, 64, 64},
    {"RleCompressed", "rle.dcm", 128, 128, 128},
    {"JpegLossless", "jpegll.dcm", 300, 300, 300},
    {"JpegBaseline", "jpeg.dcm", 64, 64, 64},
};

class ThumbnailRenderTest : public testing::TestWithParam<RenderCase> {
protected:
    ScopedTemporaryHome home_;
};

TEST_P(ThumbnailRenderTest, GreyJpegOfTheExpectedSize) {
    const RenderCase& c = GetParam();
    // value() falls back to an empty UID if the record lacks one, which the store rejects with an
    // error instead of the test crashing.
    const nlohmann::json ingested = ingestCopy(fixturePath(c.fixture));
    Error error;
    const auto jpeg =
        ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(ingested.value("sopUID", ""), c.maxPixel, &error);
    // error is read only on failure, to show the store's code and message.
    ASSERT_TRUE(jpeg.has_value()) << error.code << " " << error.message;
    DecodedJpeg decoded;
    ASSERT_TRUE(decodeJpeg(*jpeg, decoded));
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.colorspace, TJCS_GRAY);
    // A rendered ramp, not a flat field: the min-max window spreads it over the grey range.
    const auto [low, high] = std::minmax_element(decoded.grey.begin(), decoded.grey.end());
    EXPECT_GT(*high - *low, 100);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ThumbnailRenderTest, testing::ValuesIn(kRenderCases), RowName());

TEST(ThumbnailTest, MonochromeOneIsShownInverted) {
    ScopedTemporaryHome home;
    ScopedTemporaryFolder folder;
    // The same pixels declared MONOCHROME2 (and as another instance).
    const std::string inverse = fixtureVariant("mono1.dcm", folder.path(), "mono2.dcm",
                                               {{"(0028,0004)", "MONOCHROME2"}, {"(0008,0018)", "1.2.3.4.99"}});
    // (0028,0004) is Photometric Interpretation and (0008,0018) is SOP Instance UID, so the
    // variant differs from mono1.dcm only in how its pixels are to be shown.
    const auto one = ingestCopy(fixturePath("mono1.dcm"));
    const auto two = ingestCopy(inverse);
    auto& store = ZuvIngestStore::shared();
    const auto jpeg1 = store.thumbnailJPEGDataForSOPUID(one.value("sopUID", ""), 64, nullptr);
    const auto jpeg2 = store.thumbnailJPEGDataForSOPUID(two.value("sopUID", ""), 64, nullptr);
    ASSERT_TRUE(jpeg1 && jpeg2);
    DecodedJpeg a, b;
    ASSERT_TRUE(decodeJpeg(*jpeg1, a));
    ASSERT_TRUE(decodeJpeg(*jpeg2, b));
    ASSERT_EQ(a.grey.size(), b.grey.size());
    double sum = 0;
    for (std::size_t i = 0; i < a.grey.size(); ++i) sum += a.grey[i] + b.grey[i];
    // If one rendering is the inverse of the other, a + b is 255 at every pixel; the margin of 8
    // allows for JPEG loss in both images.
    EXPECT_NEAR(sum / static_cast<double>(a.grey.size()), 255.0, 8.0);
}

TEST(ThumbnailTest, ShrinkingKeepsTheImage) {
    // The 240-pixel thumbnail of the 16-bit ramp looks like the full-size rendering shrunk.
    ScopedTemporaryHome home;
    const auto ingested = ingestCopy(fixturePath("mono16.dcm"));
    auto& store = ZuvIngestStore::shared();
    const auto full = store.thumbnailJPEGDataForSOPUID(ingested.value("sopUID", ""), 512, nullptr);
    const auto half = store.thumbnailJPEGDataForSOPUID(ingested.value("sopUID", ""), 256, nullptr);
    ASSERT_TRUE(full && half);
    DecodedJpeg big, small;
    ASSERT_TRUE(decodeJpeg(*full, big));
    ASSERT_TRUE(decodeJpeg(*half, small));
    ASSERT_EQ(big.width, 512);
    ASSERT_EQ(small.width, 256);
    double meanBig = 0, meanSmall = 0;
    for (auto v : big.grey) meanBig += v;
    for (auto v : small.grey) meanSmall += v;
    // Comparing mean grey rather than single pixels tolerates the different resampling at the two
    // sizes, while still catching a change of window or brightness.
    EXPECT_NEAR(meanBig / big.grey.size(), meanSmall / small.grey.size(), 3.0);
}

// The quantisation tables of a JPEG (every DQT segment's payload, in file order).
std::string quantisationTables(const std::uint8_t* jpeg, std::size_t size) {
    std::string tables;
    // Starts after the two-byte SOI marker and walks the marker segments: FF, a marker byte, then
    // a big-endian length that counts its own two bytes. It stops at start of scan (FF DA), at a
    // byte that is not FF, or when fewer than four bytes remain.
    std::size_t at = 2;
    while (at + 4 <= size && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        // For DQT segments (FF DB) the payload is appended without the length bytes; several
        // tables in one segment stay concatenated.
        if (jpeg[at + 1] == 0xDB) tables.append(reinterpret_cast<const char*>(jpeg) + at + 4, length - 2);
        at += 2 + length;
    }
    return tables;
}

// The DQT payload libjpeg-turbo writes for a grey image at the given quality.
std::string quantisationTablesAtQuality(const DecodedJpeg& image, int quality) {
    // Quantisation tables depend on the quality setting, not on the pixels, so re-encoding the
    // decoded thumbnail gives the reference tables. An encoding failure returns an empty string,
    // which cannot equal a real table.
    std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder.get(), image.grey.data(), image.width, 0, image.height, TJPF_GRAY, &jpeg, &size,
                    TJSAMP_GRAY, quality, 0) != 0) {
        return {};
    }
    std::string tables = quantisationTables(jpeg, size);
    tjFree(jpeg);
    return tables;
}

TEST(ThumbnailTest, EncodedAtQualitySeventyTwo) {
    ScopedTemporaryHome home;
    const auto ingested = ingestCopy(fixturePath("mono16.dcm"));
    const auto jpeg = ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(ingested.value("sopUID", ""), 240, nullptr);
    ASSERT_TRUE(jpeg.has_value());
    DecodedJpeg decoded;
    ASSERT_TRUE(decodeJpeg(*jpeg, decoded));
    const std::string tables = quantisationTables(jpeg->data(), jpeg->size());
    // 65 bytes is one precision-and-table-id byte followed by 64 one-byte entries.
    ASSERT_EQ(tables.size(), 65u) << "one 8-bit table expected";
    EXPECT_EQ(tables, quantisationTablesAtQuality(decoded, 72));
    // The neighbouring qualities have tables of their own, so the comparison above tells them apart.
    EXPECT_NE(tables, quantisationTablesAtQuality(decoded, 71));
    EXPECT_NE(tables, quantisationTablesAtQuality(decoded, 73));
}

struct FailureCase {
    const char* name;
    long code;
    const char* message;
};

// Failures of the thumbnail, each set up by the test below from its name.
const FailureCase kFailureCases[] = {
    {"EmptyUID", 1158, "sopUID is required"},
    {"BlankUID", 1158, "sopUID is required"},
    {"UnknownInstance", 1114, "instance not found"},
    {"Colour", 1160, "thumbnail render failed: Unsupported element value"},
    {"FileRemoved", 1160, "thumbnail render failed: Invalid DICOM document"},
};

class ThumbnailFailureTest : public testing::TestWithParam<FailureCase> {
protected:
    ScopedTemporaryHome home_;
};

TEST_P(ThumbnailFailureTest, ReportsItsCode) {
    // Rows are told apart by name; EmptyUID matches no branch, so uid stays empty.
    const std::string name = GetParam().name;
    std::string uid;
    if (name == "BlankUID") {
        uid = " \n\t";
    } else if (name == "UnknownInstance") {
        // An instance is ingested first, so the store is not empty and only the UID fails to
        // match.
        ingestCopy(fixturePath("mono8.dcm"));
        uid = "1.2.3.404";
    } else if (name == "Colour") {
        uid = ingestCopy(fixturePath("rgb.dcm")).value("sopUID", "");
    } else if (name == "FileRemoved") {
        const auto ingested = ingestCopy(fixturePath("mono8.dcm"));
        uid = ingested.value("sopUID", "");
        // The store's record remains while its file is gone, so the lookup succeeds and the render
        // then fails.
        std::filesystem::remove(ingested.value("storedPath", ""));
    }
    Error error;
    const auto jpeg = ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(uid, 240, &error);
    EXPECT_FALSE(jpeg.has_value());
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, GetParam().code);
    EXPECT_EQ(error.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbnailFailureTest, testing::ValuesIn(kFailureCases), RowName());

TEST(ThumbnailTest, TrimmedUIDFindsTheInstance) {
    ScopedTemporaryHome home;
    const auto ingested = ingestCopy(fixturePath("mono8.dcm"));
    // A leading space and a trailing newline are trimmed before lookup; this is the same trimming
    // that turns BlankUID into an empty UID.
    const auto jpeg =
        ZuvIngestStore::shared().thumbnailJPEGDataForSOPUID(" " + ingested.value("sopUID", "") + "\n", 64, nullptr);
    EXPECT_TRUE(jpeg.has_value());
}

}  // namespace
