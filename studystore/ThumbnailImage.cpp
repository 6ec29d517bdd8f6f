#include "studystore/ThumbnailImage.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <turbojpeg.h>

namespace {

// The source pixels that make up one destination pixel along one axis, with their coverage.
struct AxisSpan {
    std::size_t first = 0;
    std::vector<float> weights;  // one per source pixel from first on; they sum to 1
};

// Splits a source axis of length from into `to` equal areas (to <= from) and lists, for each,
// the source pixels it covers and by how much.
std::vector<AxisSpan> axisSpans(std::size_t from, std::size_t to) {
    std::vector<AxisSpan> spans(to);
    const double scale = static_cast<double>(from) / static_cast<double>(to);
    for (std::size_t j = 0; j < to; ++j) {
        const double begin = static_cast<double>(j) * scale;
        const double end = std::min(static_cast<double>(j + 1) * scale, static_cast<double>(from));
        const auto first = static_cast<std::size_t>(std::floor(begin));
        const auto last = std::min(from, static_cast<std::size_t>(std::ceil(end)));
        AxisSpan& span = spans[j];
        span.first = first;
        double total = 0.0;
        for (std::size_t i = first; i < last; ++i) {
            const double cover = std::min(static_cast<double>(i + 1), end) - std::max(static_cast<double>(i), begin);
            span.weights.push_back(static_cast<float>(std::max(cover, 0.0)));
            total += std::max(cover, 0.0);
        }
        if (total > 0.0) {
            for (float& weight : span.weights) weight = static_cast<float>(weight / total);
        }
    }
    return spans;
}

struct TurboJpegDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegDeleter>;

struct TurboJpegBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TurboJpegBuffer = std::unique_ptr<unsigned char, TurboJpegBufferDeleter>;

}  // namespace

int ThumbnailImage::sizeLimitForMaxPixelSize(long maxPixelSize) {
    // Only the low 32 bits count, read as a signed number, as callers have always seen it.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(maxPixelSize)));
    return low > 64 ? low : 64;
}

std::pair<std::size_t, std::size_t> ThumbnailImage::scaledSize(std::size_t width, std::size_t height, int limit) {
    const auto bound = static_cast<std::size_t>(std::max(limit, 1));
    if (width <= bound && height <= bound) return {width, height};
    const double factor = std::min(static_cast<double>(bound) / static_cast<double>(width),
                                   static_cast<double>(bound) / static_cast<double>(height));
    // std::round rounds halves away from zero.
    const auto side = [factor](std::size_t length) {
        const double scaled = std::round(static_cast<double>(length) * factor);
        return std::max<std::size_t>(1, static_cast<std::size_t>(scaled));
    };
    return {side(width), side(height)};
}

ThumbnailImage::ThumbnailImage(std::size_t width, std::size_t height, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {
    pixels_.resize(width_ * height_);
}

ThumbnailImage ThumbnailImage::downscaled(std::size_t newWidth, std::size_t newHeight) const {
    newWidth = std::clamp<std::size_t>(newWidth, 1, std::max<std::size_t>(width_, 1));
    newHeight = std::clamp<std::size_t>(newHeight, 1, std::max<std::size_t>(height_, 1));
    if (newWidth == width_ && newHeight == height_) return *this;

    const std::vector<AxisSpan> columns = axisSpans(width_, newWidth);
    const std::vector<AxisSpan> rows = axisSpans(height_, newHeight);

    // Horizontal pass: every source row shrunk to the new width.
    std::vector<float> narrowed(height_ * newWidth);
    for (std::size_t y = 0; y < height_; ++y) {
        const std::uint8_t* source = pixels_.data() + y * width_;
        float* target = narrowed.data() + y * newWidth;
        for (std::size_t x = 0; x < newWidth; ++x) {
            const AxisSpan& span = columns[x];
            float sum = 0.0f;
            for (std::size_t k = 0; k < span.weights.size(); ++k) sum += span.weights[k] * source[span.first + k];
            target[x] = sum;
        }
    }

    // Vertical pass: rows of the narrowed image blended into each destination row.
    std::vector<std::uint8_t> result(newWidth * newHeight);
    std::vector<float> accumulator(newWidth);
    for (std::size_t y = 0; y < newHeight; ++y) {
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        const AxisSpan& span = rows[y];
        for (std::size_t k = 0; k < span.weights.size(); ++k) {
            const float weight = span.weights[k];
            const float* source = narrowed.data() + (span.first + k) * newWidth;
            for (std::size_t x = 0; x < newWidth; ++x) accumulator[x] += weight * source[x];
        }
        std::uint8_t* target = result.data() + y * newWidth;
        for (std::size_t x = 0; x < newWidth; ++x) {
            target[x] = static_cast<std::uint8_t>(std::clamp(std::lround(accumulator[x]), 0L, 255L));
        }
    }
    return ThumbnailImage(newWidth, newHeight, std::move(result));
}

std::optional<std::vector<std::uint8_t>> ThumbnailImage::jpegData(int quality) const {
    if (width_ == 0 || height_ == 0) return std::nullopt;
    // JPEG frames carry their size in 16 bits.
    if (width_ > 65535 || height_ > 65535) return std::nullopt;
    TurboJpegHandle handle(tjInitCompress());
    if (!handle) return std::nullopt;
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    const int status = tjCompress2(handle.get(), pixels_.data(), static_cast<int>(width_), 0,
                                   static_cast<int>(height_), TJPF_GRAY, &output, &outputSize, TJSAMP_GRAY,
                                   quality, 0);
    TurboJpegBuffer owned(output);
    if (status != 0 || !owned || outputSize == 0) return std::nullopt;
    return std::vector<std::uint8_t>(owned.get(), owned.get() + outputSize);
}
