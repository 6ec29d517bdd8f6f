#include "studystore/RenderBounds.h"

#include <cstdlib>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace {

// The size a compressed frame's own header declares.
struct CodestreamSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads bytes of one fragment where they lie (in memory, or in the file for a large fragment) without
// loading the whole fragment.
class FragmentReader {
public:
    explicit FragmentReader(DcmPixelItem& item) : item_(item), length_(item.getLengthField()) {}

    bool read(std::uint64_t offset, std::uint32_t count, Uint8* out) {
        if (offset + count > length_) return false;
        return item_.getPartialValue(out, static_cast<Uint32>(offset), count, &cache_).good();
    }

private:
    DcmPixelItem& item_;
    std::uint64_t length_;
    DcmFileCache cache_;
};

std::uint32_t bigEndian16(const Uint8* bytes) { return (std::uint32_t{bytes[0]} << 8) | bytes[1]; }
std::uint32_t bigEndian32(const Uint8* bytes) { return (bigEndian16(bytes) << 16) | bigEndian16(bytes + 2); }

// The frame size of a JPEG or JPEG-LS codestream: the markers are walked (segments skipped by their
// lengths) to the first start of frame.
std::optional<CodestreamSize> jpegFrameSize(FragmentReader& reader) {
    Uint8 bytes[8];
    if (!reader.read(0, 2, bytes) || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    std::uint64_t at = 2;
    for (int markers = 0; markers < 10000; ++markers) {
        if (!reader.read(at, 2, bytes) || bytes[0] != 0xFF) return std::nullopt;
        const Uint8 marker = bytes[1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a segment
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image or scan before any frame
        if (!reader.read(at + 2, 2, bytes)) return std::nullopt;
        const std::uint32_t length = bigEndian16(bytes);
        if (length < 2) return std::nullopt;
        const bool startOfFrame =
            (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xF7;
        if (startOfFrame) {
            // Precision, height, width, components.
            if (!reader.read(at + 4, 6, bytes)) return std::nullopt;
            return CodestreamSize{bigEndian16(bytes + 3), bigEndian16(bytes + 1)};
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// The image size of a JPEG 2000 codestream, from its SIZ segment (right after the start of the
// codestream), found directly or inside a JP2 file's codestream box.
std::optional<CodestreamSize> jpeg2000Size(FragmentReader& reader) {
    Uint8 bytes[40];
    std::uint64_t at = 0;
    if (!reader.read(0, 2, bytes)) return std::nullopt;
    if (bytes[0] != 0xFF || bytes[1] != 0x4F) {
        // JP2 boxes: length (1: a 64-bit length follows), type.
        bool found = false;
        for (int boxes = 0; boxes < 1000 && !found; ++boxes) {
            if (!reader.read(at, 8, bytes)) return std::nullopt;
            std::uint64_t length = bigEndian32(bytes);
            std::uint64_t header = 8;
            if (length == 1) {
                if (!reader.read(at + 8, 8, bytes + 8)) return std::nullopt;
                length = (std::uint64_t{bigEndian32(bytes + 8)} << 32) | bigEndian32(bytes + 12);
                header = 16;
            }
            if (std::string_view(reinterpret_cast<const char*>(bytes + 4), 4) == "jp2c") {
                at += header;
                found = true;
            } else if (length < header) {
                return std::nullopt;  // a box running to the end, or a broken one
            } else {
                at += length;
            }
        }
        if (!found || !reader.read(at, 2, bytes) || bytes[0] != 0xFF || bytes[1] != 0x4F) return std::nullopt;
    }
    // SIZ: marker, length, capabilities, then Xsiz, Ysiz, XOsiz, YOsiz.
    if (!reader.read(at + 2, 22, bytes) || bytes[0] != 0xFF || bytes[1] != 0x51) return std::nullopt;
    const std::uint32_t xSize = bigEndian32(bytes + 6);
    const std::uint32_t ySize = bigEndian32(bytes + 10);
    const std::uint32_t xOffset = bigEndian32(bytes + 14);
    const std::uint32_t yOffset = bigEndian32(bytes + 18);
    if (xOffset > xSize || yOffset > ySize) return std::nullopt;
    return CodestreamSize{xSize - xOffset, ySize - yOffset};
}

enum class Codestream { None, Jpeg, Jpeg2000 };

// Which codestream the frames of a transfer syntax hold, when its header declares a size.
Codestream codestreamOf(E_TransferSyntax transferSyntax) {
    const char* id = DcmXfer(transferSyntax).getXferID();
    const std::string_view uid = id ? id : "";
    constexpr std::string_view kJpegFamily = "1.2.840.10008.1.2.4.";
    if (uid.substr(0, kJpegFamily.size()) != kJpegFamily) return Codestream::None;
    const int number = std::atoi(std::string(uid.substr(kJpegFamily.size())).c_str());
    if (number >= 50 && number <= 81) return Codestream::Jpeg;  // JPEG processes and JPEG-LS
    if ((number >= 90 && number <= 93) || (number >= 201 && number <= 203)) return Codestream::Jpeg2000;
    return Codestream::None;
}

std::string describeFrame(std::uint64_t rows, std::uint64_t columns, std::uint64_t samples, std::uint64_t bits) {
    std::string text = std::to_string(columns) + " x " + std::to_string(rows) + " pixels";
    if (samples != 1) text += " of " + std::to_string(samples) + " samples";
    return text + " at " + std::to_string(bits) + " bits";
}

// Number of Frames as DCMTK reads it: missing, unreadable or below 1 counts as 1.
std::uint64_t declaredFrames(DcmDataset& dataset) {
    Sint32 frames = 0;
    if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) return 1;
    return static_cast<std::uint64_t>(frames);
}

}  // namespace

std::uint64_t RenderBounds::renderBytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t samples,
                                        std::uint64_t bitsAllocated, std::uint64_t compressedFrameBytes) {
    const std::uint64_t pixels = rows * columns;
    const std::uint64_t bytesPerSample = bitsAllocated <= 8 ? 1 : (bitsAllocated <= 16 ? 2 : (bitsAllocated + 7) / 8);
    return pixels * samples * 2 * bytesPerSample + pixels + compressedFrameBytes;
}

std::optional<std::string> RenderBounds::refusal(DcmFileFormat& file) {
    DcmDataset* dataset = file.getDataset();
    if (!dataset) return std::nullopt;
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 samples = 1;
    Uint16 bitsAllocated = 0;
    dataset->findAndGetUint16(DCM_Rows, rows);
    dataset->findAndGetUint16(DCM_Columns, columns);
    dataset->findAndGetUint16(DCM_SamplesPerPixel, samples);
    dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    DcmElement* element = nullptr;
    if (rows == 0 || columns == 0 || samples == 0 || bitsAllocated == 0 ||
        dataset->findAndGetElement(DCM_PixelData, element).bad() || !element) {
        return std::nullopt;  // nothing to render: the renderer says what is missing
    }
    const std::uint64_t frames = declaredFrames(*dataset);
    // One frame in bits: at most 65535^4, which fits. Chroma subsampled two to one across (4:2:2)
    // stores two samples a pixel, not three.
    std::uint64_t frameBits = std::uint64_t{rows} * columns * samples * bitsAllocated;
    OFString photometric;
    dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    if (samples == 3 && photometric.length() > 4 && photometric.substr(photometric.length() - 4) == "_422") {
        frameBits = frameBits / 3 * 2;
    }
    const std::string frame = describeFrame(rows, columns, samples, bitsAllocated);

    E_TransferSyntax transferSyntax = dataset->getOriginalXfer();
    const DcmRepresentationParameter* parameters = nullptr;
    DcmPixelSequence* fragments = nullptr;
    if (element->ident() == EVR_PixelData) {
        auto* pixelData = static_cast<DcmPixelData*>(element);
        pixelData->getOriginalRepresentationKey(transferSyntax, parameters);
        if (DcmXfer(transferSyntax).isEncapsulated() &&
            pixelData->getEncapsulatedRepresentation(transferSyntax, parameters, fragments).bad()) {
            fragments = nullptr;
        }
    }

    std::uint64_t compressedFrameBytes = 0;
    if (!fragments) {
        const std::uint64_t length = element->getLengthField();
        if (length == DCM_UndefinedLength) return "the pixel data has no length";
        const std::uint64_t frameBytes = (frameBits + 7) / 8;
        if (frameBytes > length) {
            return "the pixel data holds " + std::to_string(length) + " bytes, but one frame of " + frame + " takes " +
                   std::to_string(frameBytes);
        }
        if (const std::uint64_t present = length * 8 / frameBits; frames > present) {
            return "the pixel data holds " + std::to_string(length) + " bytes, enough for " + std::to_string(present) +
                   " of the " + std::to_string(frames) + " frames declared";
        }
    } else {
        // The first item is the offset table; every frame has at least one fragment of its own.
        const unsigned long items = fragments->card();
        const std::uint64_t fragmentCount = items > 0 ? items - 1 : 0;
        if (frames > fragmentCount) {
            return "the pixel data holds " + std::to_string(fragmentCount) + " compressed fragments for the " +
                   std::to_string(frames) + " frames declared";
        }
        DcmPixelItem* first = nullptr;
        if (fragments->getItem(first, 1).bad() || !first) return "the pixel data holds no compressed frame";
        for (unsigned long i = 1; i < items; ++i) {
            DcmPixelItem* item = nullptr;
            if (fragments->getItem(item, i).good() && item) compressedFrameBytes += item->getLengthField();
            if (frames > 1) break;  // the first frame's own fragment is what is read
        }
        const Codestream codestream = codestreamOf(transferSyntax);
        if (codestream != Codestream::None) {
            FragmentReader reader(*first);
            const std::optional<CodestreamSize> declared =
                codestream == Codestream::Jpeg ? jpegFrameSize(reader) : jpeg2000Size(reader);
            if (!declared) return "the compressed frame has no readable header";
            if (declared->width != columns || declared->height != rows) {
                return "the compressed frame declares " + std::to_string(declared->width) + " x " +
                       std::to_string(declared->height) + " pixels, the image " + std::to_string(columns) + " x " +
                       std::to_string(rows);
            }
        }
    }

    if (std::uint64_t{rows} * columns > kMaximumPixels) return "image larger than 64 megapixels";
    const std::uint64_t needed = renderBytes(rows, columns, samples, bitsAllocated, compressedFrameBytes);
    if (needed > kMaximumRenderBytes) {
        return "rendering one frame of " + frame + " takes about " + std::to_string(needed >> 20) +
               " MiB, more than the " + std::to_string(kMaximumRenderBytes >> 20) + " MiB a thumbnail may use";
    }
    return std::nullopt;
}
