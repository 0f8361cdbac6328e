#include "image/kept_border.h"

#include <algorithm>

namespace {

bool same(const FrameGeometry& a, const FrameGeometry& b) {
    return a.in_w == b.in_w && a.in_h == b.in_h && a.out_w == b.out_w && a.out_h == b.out_h && a.capacity == b.capacity;
}

bool same(const ResizeRequest& a, const ResizeRequest& b) {
    return a.src_w == b.src_w && a.dst_w == b.dst_w && a.src_h == b.src_h && a.dst_h == b.dst_h && a.pad == b.pad;
}

}  // namespace

void KeptBorder::bytes_written(std::size_t bytes) {
    written_bytes = std::max(written_bytes, bytes);
}

void KeptBorder::rows_drawn(int top, int bottom) {
    if (!known) return;
    const int rows = static_cast<int>(kept.size());
    top = std::clamp(top, 0, rows);
    bottom = std::clamp(bottom, top, rows);
    std::fill(kept.begin() + top, kept.begin() + bottom, std::uint8_t{0});
}

void KeptBorder::forget() {
    known = false;
}

std::span<const std::uint8_t> KeptBorder::rows_for(const FrameGeometry& g, const ResizeRequest& r) {
    if (!known || !same(g, geometry) || !same(r, request)) return {};
    // Rows the buffer's first bytes reach, the last one partly.
    const std::size_t row_bytes = std::size_t{g.out_w} * 4;
    const std::size_t reached = std::min(kept.size(), (written_bytes + row_bytes - 1) / row_bytes);
    std::fill(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(reached), std::uint8_t{0});
    return kept;
}

void KeptBorder::scaled(const FrameGeometry& g, const ResizeRequest& r) {
    // Only a padded picture scaled in both dimensions is exactly out_w x out_h: the result the
    // scaling writes covers the whole canvas.
    known = r.pad && r.src_w != r.dst_w && r.src_h != r.dst_h && g.capacity == std::size_t{g.out_w} * g.out_h * 4;
    if (!known) return;
    geometry = g;
    request = r;
    written_bytes = 0;
    kept.assign(g.out_h, 1);
}
