#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// An 8-bit greyscale bitmap (one byte per pixel, rows top to bottom, no padding) as the
// thumbnail path uses it: sized to a limit, shrunk with an area-averaging filter, encoded as JPEG.
// It either owns its pixels or views pixels owned elsewhere (a renderer's output buffer), which
// must then outlive it.
class ThumbnailImage {
public:
    // The longest side a thumbnail may have for a requested size: the low 32 bits of the request
    // read as a signed number, and never less than 64.
    static int sizeLimitForMaxPixelSize(long maxPixelSize);

    // The size an image of width x height takes under limit: unchanged when both sides fit,
    // otherwise shrunk by one factor (the smaller of limit/width and limit/height), each side
    // rounded to the nearest integer (halves away from zero) and at least 1.
    static std::pair<std::size_t, std::size_t> scaledSize(std::size_t width, std::size_t height, int limit);

    // Owns width x height grey pixels; pixels must hold exactly width * height bytes.
    ThumbnailImage(std::size_t width, std::size_t height, std::vector<std::uint8_t> pixels);

    // Views width x height grey pixels kept by the caller, without copying them.
    static ThumbnailImage viewing(std::size_t width, std::size_t height, const std::uint8_t* pixels);

    ThumbnailImage(const ThumbnailImage&) = delete;
    ThumbnailImage& operator=(const ThumbnailImage&) = delete;
    ThumbnailImage(ThumbnailImage&&) noexcept = default;
    ThumbnailImage& operator=(ThumbnailImage&&) noexcept = default;

    // Width in pixels.
    std::size_t width() const { return width_; }
    // Height in pixels.
    std::size_t height() const { return height_; }
    // The pixel at column x of row y.
    std::uint8_t pixel(std::size_t x, std::size_t y) const { return pixels_[y * width_ + x]; }

    // A copy shrunk to newWidth x newHeight (each at most the current size): every destination
    // pixel is the mean of the source area it covers, partial pixels weighted by their coverage.
    ThumbnailImage downscaled(std::size_t newWidth, std::size_t newHeight) const;

    // The image as a baseline 8-bit greyscale JPEG at the given quality (1-100), or nothing when the
    // encoder fails.
    std::optional<std::vector<std::uint8_t>> jpegData(int quality) const;

private:
    ThumbnailImage(std::size_t width, std::size_t height, const std::uint8_t* pixels)
        : width_(width), height_(height), pixels_(pixels) {}

    ThumbnailImage downscaledByWholeFactors(std::size_t newWidth, std::size_t newHeight) const;

    std::size_t width_;
    std::size_t height_;
    std::vector<std::uint8_t> storage_;  // empty for a view
    const std::uint8_t* pixels_;
};
