// Thumbnails: the first frame of a monochrome instance rendered by DCMTK, shrunk and JPEG-encoded.

#include "studystore/ZuvIngestStore.h"

#include <mutex>
#include <new>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "platform/Text.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/RenderBounds.h"
#include "studystore/StoreErrors.h"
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

    // What the file declares must fit what it holds, and the render its bounds, before anything is
    // decoded. A header that cannot be read is left for DCMTK to report in its own words.
    const OpenDicomFile file(*path);
    {
        DcmFileFormat header;
        if (file.load(header).good()) {
            if (const std::optional<std::string> refusal = RenderBounds::refusal(header)) {
                return fail(error, storeError(kThumbnailRenderFailed, *refusal));
            }
        }
    }
    // Only the first frame is decoded (its pixel data read from the file as needed), and the min-max
    // window spans that frame. Header and pixel data come from the one open file.
    DicomImage image(file.readPath().c_str(), CIF_UsePartialAccessToPixelData, 0, 1);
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
