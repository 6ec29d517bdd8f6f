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
    : width_(width), height_(height), storage_(std::move(pixels)) {
    storage_.resize(width_ * height_);
    pixels_ = storage_.data();
}

ThumbnailImage ThumbnailImage::viewing(std::size_t width, std::size_t height, const std::uint8_t* pixels) {
    return ThumbnailImage(width, height, pixels);
}

ThumbnailImage ThumbnailImage::downscaledByWholeFactors(std::size_t newWidth, std::size_t newHeight) const {
    // Every destination pixel is the plain mean of a factorX x factorY block.
    const std::size_t factorX = width_ / newWidth;
    const std::size_t factorY = height_ / newHeight;
    const std::uint32_t area = static_cast<std::uint32_t>(factorX * factorY);
    std::vector<std::uint8_t> result(newWidth * newHeight);
    std::vector<std::uint32_t> sums(newWidth);
    for (std::size_t y = 0; y < newHeight; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::size_t row = y * factorY; row < (y + 1) * factorY; ++row) {
            const std::uint8_t* source = pixels_ + row * width_;
            for (std::size_t x = 0; x < newWidth; ++x) {
                std::uint32_t sum = 0;
                for (std::size_t k = 0; k < factorX; ++k) sum += source[x * factorX + k];
                sums[x] += sum;
            }
        }
        std::uint8_t* target = result.data() + y * newWidth;
        for (std::size_t x = 0; x < newWidth; ++x) target[x] = static_cast<std::uint8_t>((sums[x] + area / 2) / area);
    }
    return ThumbnailImage(newWidth, newHeight, std::move(result));
}

ThumbnailImage ThumbnailImage::downscaled(std::size_t newWidth, std::size_t newHeight) const {
    newWidth = std::clamp<std::size_t>(newWidth, 1, std::max<std::size_t>(width_, 1));
    newHeight = std::clamp<std::size_t>(newHeight, 1, std::max<std::size_t>(height_, 1));
    if (newWidth == width_ && newHeight == height_) {
        return ThumbnailImage(width_, height_, std::vector<std::uint8_t>(pixels_, pixels_ + width_ * height_));
    }
    if (width_ % newWidth == 0 && height_ % newHeight == 0) return downscaledByWholeFactors(newWidth, newHeight);

    const std::vector<AxisSpan> columns = axisSpans(width_, newWidth);
    const std::vector<AxisSpan> rows = axisSpans(height_, newHeight);

    // Row by row: each source row that a destination row covers is shrunk horizontally and added
    // with its vertical weight, so no intermediate image is kept.
    std::vector<std::uint8_t> result(newWidth * newHeight);
    std::vector<float> accumulator(newWidth);
    for (std::size_t y = 0; y < newHeight; ++y) {
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        const AxisSpan& rowSpan = rows[y];
        for (std::size_t k = 0; k < rowSpan.weights.size(); ++k) {
            const float rowWeight = rowSpan.weights[k];
            const std::uint8_t* source = pixels_ + (rowSpan.first + k) * width_;
            for (std::size_t x = 0; x < newWidth; ++x) {
                const AxisSpan& span = columns[x];
                float sum = 0.0f;
                for (std::size_t i = 0; i < span.weights.size(); ++i) sum += span.weights[i] * source[span.first + i];
                accumulator[x] += rowWeight * sum;
            }
        }
        std::uint8_t* target = result.data() + y * newWidth;
        // Values are never negative, so adding one half and truncating rounds to nearest.
        for (std::size_t x = 0; x < newWidth; ++x) {
            target[x] = static_cast<std::uint8_t>(std::min(accumulator[x] + 0.5f, 255.0f));
        }
    }
    return ThumbnailImage(newWidth, newHeight, std::move(result));
}

std::optional<std::vector<std::uint8_t>> ThumbnailImage::jpegData(int quality) const {
    if (width_ == 0 || height_ == 0) return std::nullopt;
    // JPEG frames carry their size in 16 bits.
    if (width_ > 65535 || height_ > 65535) return std::nullopt;
    // One compressor per thread, kept for the thread's life.
    thread_local TurboJpegHandle handle(tjInitCompress());
    if (!handle) return std::nullopt;
    const int width = static_cast<int>(width_);
    const int height = static_cast<int>(height_);
    // Encoded straight into a buffer of the largest size the encoder may need.
    std::vector<std::uint8_t> output(tjBufSize(width, height, TJSAMP_GRAY));
    unsigned char* buffer = output.data();
    unsigned long outputSize = output.size();
    if (tjCompress2(handle.get(), pixels_, width, 0, height, TJPF_GRAY, &buffer, &outputSize, TJSAMP_GRAY, quality,
                    TJFLAG_NOREALLOC) != 0 ||
        outputSize == 0) {
        return std::nullopt;
    }
    output.resize(outputSize);
    return output;
}
