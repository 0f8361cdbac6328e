#include "image/frame_resize.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr std::size_t kPixelBytes = 4;
constexpr std::uint8_t kBlackPixel[kPixelBytes] = {0, 0, 0, 255};

// What a request produces; shared by both ways so they agree on every size.
struct ResizePlan {
    bool nothing_to_do = false;
    bool scale = false;
    std::size_t scaled_w = 0, scaled_h = 0;  // the picture after the optional scaling
    std::size_t top = 0, bottom = 0, left = 0, right = 0;
    std::size_t result_w = 0, result_h = 0;
    std::size_t copy_bytes = 0;  // bytes written back: the result's, at most the capacity
};

ResizePlan plan_resize(const FrameGeometry& g, const ResizeRequest& r) {
    ResizePlan plan;
    if (r.src_w == r.dst_w && r.src_h == r.dst_h && !r.pad) {
        plan.nothing_to_do = true;
        return plan;
    }
    plan.scale = r.src_w != r.dst_w && r.src_h != r.dst_h;
    plan.scaled_w = plan.scale ? static_cast<std::size_t>(std::max(r.dst_w, 0)) : g.in_w;
    plan.scaled_h = plan.scale ? static_cast<std::size_t>(std::max(r.dst_h, 0)) : g.in_h;
    if (r.pad) {
        if (r.dst_w < 0 || r.dst_h < 0 || static_cast<std::uint32_t>(r.dst_w) > g.out_w ||
            static_cast<std::uint32_t>(r.dst_h) > g.out_h) {
            CV_Error(cv::Error::StsBadArg, "convert_size: the padded target size exceeds the output size");
        }
        plan.top = (g.out_h - static_cast<std::uint32_t>(r.dst_h)) / 2;
        plan.bottom = g.out_h - static_cast<std::uint32_t>(r.dst_h) - plan.top;
        plan.left = (g.out_w - static_cast<std::uint32_t>(r.dst_w)) / 2;
        plan.right = g.out_w - static_cast<std::uint32_t>(r.dst_w) - plan.left;
    }
    plan.result_w = plan.left + plan.scaled_w + plan.right;
    plan.result_h = plan.top + plan.scaled_h + plan.bottom;
    plan.copy_bytes = std::min(plan.result_w * plan.result_h * kPixelBytes, g.capacity);
    return plan;
}

// Nearest-neighbour source index of each destination index, computed as OpenCV's INTER_NEAREST
// does (scale = dst / src, index = floor(i * (1 / scale)), capped at the last source index),
// so the direct way picks exactly the same pixels.
int nearest_source(std::size_t index, double inverse_scale, std::size_t source_size) {
    return std::min(cvFloor(static_cast<double>(index) * inverse_scale), static_cast<int>(source_size) - 1);
}

// The picture in the buffer as an OpenCV header (no copy); OpenCV asserts on a null buffer.
cv::Mat frame_view(std::uint8_t* frame, const FrameGeometry& g) {
    return cv::Mat(static_cast<int>(g.in_h), static_cast<int>(g.in_w), CV_8UC4, frame);
}

// Border runs are copied from a block of black pixels: a few wide copies instead of one small
// copy a pixel.
void fill_black(std::uint8_t* out, std::size_t pixels) {
    constexpr std::size_t kBlockPixels = 256;
    static const auto block = [] {
        std::array<std::uint8_t, kBlockPixels * kPixelBytes> b{};
        for (std::size_t i = 0; i < kBlockPixels; ++i)
            std::memcpy(b.data() + i * kPixelBytes, kBlackPixel, kPixelBytes);
        return b;
    }();
    while (pixels > 0) {
        const std::size_t n = std::min(pixels, kBlockPixels);
        std::memcpy(out, block.data(), n * kPixelBytes);
        out += n * kPixelBytes;
        pixels -= n;
    }
}

// Whether every source column is used exactly twice in order (column x from source x / 2): the
// application's doubling, which scale_row_doubled writes without the column map.
bool columns_doubled(const std::uint32_t* source_column, std::size_t scaled_w, std::size_t in_w) {
    if (scaled_w != 2 * in_w) return false;
    for (std::size_t x = 0; x < scaled_w; ++x) {
        if (source_column[x] != x / 2) return false;
    }
    return true;
}

// Each pixel written twice, four source pixels at a time as two 16-byte stores into every row of
// `rows` (the destination rows one source row repeats into), so that a repeated row is written
// from registers rather than read back from the row before it.
using FourPixels = std::uint32_t __attribute__((vector_size(16)));

void scale_rows_doubled(std::span<std::uint8_t* const> rows, const std::uint8_t* in, std::size_t in_w) {
    std::size_t x = 0;
    for (; x + 4 <= in_w; x += 4) {
        FourPixels four;
        std::memcpy(&four, in + x * kPixelBytes, sizeof four);
        const FourPixels low = __builtin_shufflevector(four, four, 0, 0, 1, 1);
        const FourPixels high = __builtin_shufflevector(four, four, 2, 2, 3, 3);
        for (std::uint8_t* const out : rows) {
            std::memcpy(out + 2 * x * kPixelBytes, &low, sizeof low);
            std::memcpy(out + 2 * x * kPixelBytes + sizeof low, &high, sizeof high);
        }
    }
    for (; x < in_w; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, in + x * kPixelBytes, kPixelBytes);
        const std::uint64_t twice = pixel * 0x0000000100000001ull;
        for (std::uint8_t* const out : rows) std::memcpy(out + 2 * x * kPixelBytes, &twice, sizeof twice);
    }
}

void scale_row_mapped(std::uint8_t* out, const std::uint8_t* in, const std::uint32_t* source_column,
                      std::size_t scaled_w) {
    for (std::size_t x = 0; x < scaled_w; ++x) {
        std::memcpy(out + x * kPixelBytes, in + source_column[x] * kPixelBytes, kPixelBytes);
    }
}

}  // namespace

void resize_frame_straightforward(std::uint8_t* frame, const FrameGeometry& g, const ResizeRequest& r) {
    const ResizePlan plan = plan_resize(g, r);
    if (plan.nothing_to_do) return;
    cv::Mat view = frame_view(frame, g);
    cv::Mat picture = view;
    if (plan.scale) cv::resize(view, picture, cv::Size(r.dst_w, r.dst_h), 0, 0, cv::INTER_NEAREST);
    cv::Mat result = picture;
    if (r.pad) {
        cv::copyMakeBorder(picture, result, static_cast<int>(plan.top), static_cast<int>(plan.bottom),
                           static_cast<int>(plan.left), static_cast<int>(plan.right), cv::BORDER_CONSTANT,
                           cv::Scalar(0, 0, 0, 255));
    }
    // An unscaled, unpadded result is the view itself: already in place.
    if (result.data != frame) std::memcpy(frame, result.data, plan.copy_bytes);
}

bool resize_frame_direct(std::uint8_t* frame, const FrameGeometry& g, const ResizeRequest& r,
                         std::span<const std::uint8_t> border_kept) {
    const ResizePlan plan = plan_resize(g, r);
    if (plan.nothing_to_do) return true;
    frame_view(frame, g);  // raises OpenCV's assertion for a missing buffer, as the other way does
    // The column map lives on the stack; wider pictures take the straightforward way.
    constexpr std::size_t kMaxWidth = 4096;
    if (g.in_w == 0 || g.in_h == 0 || plan.scaled_w == 0 || plan.scaled_h == 0 || plan.scaled_w > kMaxWidth ||
        plan.result_w * plan.result_h * kPixelBytes > g.capacity) {
        return false;
    }
    const double inverse_scale_x = plan.scale ? 1.0 / (static_cast<double>(r.dst_w) / g.in_w) : 1.0;
    const double inverse_scale_y = plan.scale ? 1.0 / (static_cast<double>(r.dst_h) / g.in_h) : 1.0;
    const auto source_row = [&](std::size_t y) { return nearest_source(y, inverse_scale_y, g.in_h); };

    // Rows are written from the bottom up, so the row for scaled row y must start at or after the
    // end of every source row still to be read, the highest of which is its own source row.
    for (std::size_t y = 0; y < plan.scaled_h; ++y) {
        const std::size_t row_start = (plan.top + y) * plan.result_w;
        const std::size_t source_end = (static_cast<std::size_t>(source_row(y)) + 1) * g.in_w;
        if (row_start < source_end) return false;
    }

    std::array<std::uint32_t, kMaxWidth> source_column;
    for (std::size_t x = 0; x < plan.scaled_w; ++x) {
        source_column[x] = static_cast<std::uint32_t>(nearest_source(x, inverse_scale_x, g.in_w));
    }

    const bool doubled = columns_doubled(source_column.data(), plan.scaled_w, g.in_w);
    const std::size_t row_bytes = plan.result_w * kPixelBytes;
    const auto row = [&](std::size_t index) { return frame + index * row_bytes; };
    const auto border_written = [&](std::size_t index) {
        return !r.pad || index >= border_kept.size() || border_kept[index] == 0;
    };
    for (std::size_t index = plan.result_h; index-- > plan.top + plan.scaled_h;) {
        if (border_written(index)) fill_black(row(index), plan.result_w);
    }
    // Runs of scaled rows from one source row, bottom run first; a run's rows all lie past the end
    // of its source row (checked above), so writing them in any order reads nothing overwritten.
    constexpr std::size_t kRowsAtOnce = 4;
    for (std::size_t end = plan.scaled_h; end > 0;) {
        const int source = source_row(end - 1);
        std::size_t begin = end - 1;
        while (begin > 0 && source_row(begin - 1) == source) --begin;
        const std::uint8_t* in = frame + static_cast<std::size_t>(source) * g.in_w * kPixelBytes;
        const auto picture = [&](std::size_t y) { return row(plan.top + y) + plan.left * kPixelBytes; };
        for (std::size_t y = begin; y < end; ++y) {
            if (!border_written(plan.top + y)) continue;
            fill_black(row(plan.top + y), plan.left);
            fill_black(picture(y) + plan.scaled_w * kPixelBytes, plan.right);
        }
        if (doubled) {
            std::array<std::uint8_t*, kRowsAtOnce> outs;
            for (std::size_t y = end; y > begin;) {
                std::size_t n = 0;
                for (; n < kRowsAtOnce && y > begin; ++n) outs[n] = picture(--y);
                scale_rows_doubled(std::span(outs.data(), n), in, g.in_w);
            }
        } else {
            scale_row_mapped(picture(end - 1), in, source_column.data(), plan.scaled_w);
            for (std::size_t y = end - 1; y-- > begin;) {
                std::memcpy(picture(y), picture(y + 1), plan.scaled_w * kPixelBytes);  // the same source row
            }
        }
        end = begin;
    }
    for (std::size_t index = plan.top; index-- > 0;) {
        if (border_written(index)) fill_black(row(index), plan.result_w);
    }
    return true;
}

void resize_frame(std::uint8_t* frame, const FrameGeometry& geometry, const ResizeRequest& request,
                  std::span<const std::uint8_t> border_kept) {
    if (!resize_frame_direct(frame, geometry, request, border_kept)) {
        resize_frame_straightforward(frame, geometry, request);
    }
}
