#pragma once

#include <cstdint>
#include <optional>
#include <string>

class DcmFileFormat;

// Whether the image of a stored file may be rendered (one frame, for a thumbnail), decided from its
// header and the layout of its pixel data before anything is decoded. A file can declare far more
// than it holds (2^31 - 1 frames of one pixel, 65535 x 65535 pixels over 10 bytes, a JPEG 2000 frame
// whose own header says 60000 x 60000 where the image says 64 x 64), and a decoder sizes its buffers
// by what is declared. So: the declared frames, rows, columns, samples and bits must fit the pixel
// data actually present (uncompressed: its length; encapsulated: its fragments, and the size the
// first frame's codestream declares must be the image's), and rendering one frame must take at most
// kMaximumRenderBytes. Two renders at a time then stay well under 1 GiB. Internal to studystore/.
class RenderBounds {
public:
    // The most memory one render may take.
    static constexpr std::uint64_t kMaximumRenderBytes = std::uint64_t{256} << 20;
    // The most pixels a rendered image may have.
    static constexpr std::uint64_t kMaximumPixels = std::uint64_t{64} << 20;

    // Why the image in file (parsed with its large values left on disk) cannot be rendered, or
    // nothing when it may be. Attributes missing or zero are left for the renderer to report.
    static std::optional<std::string> refusal(DcmFileFormat& file);

    // The memory that rendering one frame of rows x columns pixels takes, about: the frame as read (or
    // decoded) and its working copy at the stored sample size, the 8-bit output, and the compressed
    // frame when there is one.
    static std::uint64_t renderBytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t samples,
                                     std::uint64_t bitsAllocated, std::uint64_t compressedFrameBytes);
};
