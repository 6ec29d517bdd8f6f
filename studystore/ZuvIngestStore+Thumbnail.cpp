// Thumbnails: the first frame of a monochrome instance rendered by DCMTK, shrunk and JPEG-encoded.

#include "studystore/ZuvIngestStore.h"

#include <mutex>
#include <new>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "platform/Text.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/StoreSupport.h"
#include "studystore/ThumbnailImage.h"

namespace {

// JPEG quality of every thumbnail (0.72 on a 0-to-1 scale).
constexpr int kThumbnailJPEGQuality = 72;

// Lets DicomImage read RLE, JPEG and JPEG-LS compressed pixel data. DCMTK's codec list has its
// own lock, so registering on first use is safe while other threads read files.
void registerDicomDecoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        DcmRLEDecoderRegistration::registerCodecs();
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
    });
}

// Images with more pixels than this are refused: rendering takes about five bytes per pixel at once
// (the file's pixel data, DCMTK's internal copy and its 8-bit output), so the largest accepted, 64 Mi
// pixels of 16 bits, peaks at about 330 MiB.
constexpr unsigned long long kMaximumSourcePixels = 64ull * 1024 * 1024;

// The pixels of one frame of the image in the file at path, read from its header (large values
// such as the pixel data are not loaded); nothing when the header cannot be read.
std::optional<unsigned long long> framePixelCount(const std::string& path) {
    DcmFileFormat file;
    if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096).bad()) return std::nullopt;
    Uint16 rows = 0;
    Uint16 columns = 0;
    file.getDataset()->findAndGetUint16(DCM_Rows, rows);
    file.getDataset()->findAndGetUint16(DCM_Columns, columns);
    return static_cast<unsigned long long>(rows) * columns;
}

std::nullopt_t fail(Error* error, Error value) {
    setError(error, std::move(value));
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ZuvIngestStore::thumbnailJPEGDataForSOPUID(const std::string& sopUID,
                                                                                    long maxPixelSize, Error* error) {
    loadDicomDictionary();
    registerDicomDecoders();

    const std::string uid = trimWhitespaceAndNewlines(sopUID);
    if (uid.empty()) return fail(error, storeError(kThumbnailSOPUIDRequired));

    Error lookupError;
    const std::optional<std::string> path = filePathForSOPUID(uid, &lookupError);
    if (!path || path->empty()) {
        if (!lookupError.domain.empty()) {
            setError(error, lookupError);
            return std::nullopt;
        }
        return fail(error, storeError(kThumbnailInstanceNotFound));
    }

    if (const auto pixels = framePixelCount(*path); pixels && *pixels > kMaximumSourcePixels) {
        return fail(error, storeError(kThumbnailRenderFailed, "image larger than 64 megapixels"));
    }

    // All frames are loaded (frame count 0) so the min-max window spans the whole image series.
    // DCMTK reads the pixel data after the header; both come from the one open file.
    const OpenDicomFile file(*path);
    DicomImage image(file.readPath().c_str(), 0, 0, 0);
    if (image.getStatus() != EIS_Normal) {
        return fail(error, storeError(kThumbnailRenderFailed, DicomImage::getString(image.getStatus())));
    }
    // Only monochrome images are rendered. DCMTK's colour support may be present in the process
    // (some of its libraries register it when loaded), so the photometric interpretation is
    // checked here rather than left to DCMTK.
    if (!image.isMonochrome()) {
        return fail(error, storeError(kThumbnailRenderFailed, DicomImage::getString(EIS_NotSupportedValue)));
    }
    image.setMinMaxWindow(0);

    const unsigned long width = image.getWidth();
    const unsigned long height = image.getHeight();
    if (width == 0 || height == 0) return fail(error, storeError(kThumbnailImageEmpty));

    const auto* output = static_cast<const std::uint8_t*>(image.getOutputData(8, 0, 0));
    if (!output) return fail(error, storeError(kThumbnailPixelExtractionFailed));

    // The rendered pixels stay DCMTK's: the image only views them.
    const ThumbnailImage source = ThumbnailImage::viewing(width, height, output);
    const int limit = ThumbnailImage::sizeLimitForMaxPixelSize(maxPixelSize);
    const auto [scaledWidth, scaledHeight] = ThumbnailImage::scaledSize(width, height, limit);

    std::optional<std::vector<std::uint8_t>> jpeg;
    try {
        if (scaledWidth == width && scaledHeight == height) {
            // Never enlarged: an image that fits is encoded as it is.
            jpeg = source.jpegData(kThumbnailJPEGQuality);
        } else {
            std::optional<ThumbnailImage> scaled;
            try {
                scaled.emplace(source.downscaled(scaledWidth, scaledHeight));
            } catch (const std::bad_alloc&) {
                return fail(error, storeError(kThumbnailScaledAllocationFailed));
            }
            jpeg = scaled->jpegData(kThumbnailJPEGQuality);
        }
    } catch (const std::bad_alloc&) {
        jpeg.reset();
    }
    if (!jpeg || jpeg->empty()) return fail(error, storeError(kThumbnailEncodingFailed));
    return jpeg;
}
