#include "image/glyph_face.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>

namespace {

// Clear pixels kept around a glyph's ink in its mask, so that putText clipped none of its lines.
constexpr int kMaskMargin = 2;
// Advances (font units) up to which the string that gives a glyph its phase is made of filler
// characters; longer lines use their own predecessors and a long run of spaces.
constexpr int kFillerLimit = 4096;

bool inside_with_margin(const cv::Rect& ink, const cv::Size& surface) {
    const cv::Rect reach(ink.x - kMaskMargin, ink.y - kMaskMargin, ink.width + 2 * kMaskMargin,
                         ink.height + 2 * kMaskMargin);
    return (reach & cv::Rect({0, 0}, surface)) == reach;
}

}  // namespace

GlyphFace::GlyphFace(int font, int hscale, int thickness) : font_(font), hscale_(hscale), thickness_(thickness) {
    const double scale = static_cast<double>(hscale) / kFixedOne;
    for (int c = ' '; c <= '~'; ++c) {
        int baseline = 0;
        // At scale 1 and thickness 0 the measured width is the advance in font units.
        advances[c - ' '] = cv::getTextSize(std::string(1, static_cast<char>(c)), font, 1.0, 0, &baseline).width;
    }
    const int space = advances[0];
    if (space <= 0 || hscale <= 0) return;

    // Each glyph alone at phase 0 on a surface no stroke can leave: Hershey coordinates are
    // printable characters around 'R', so no stroke point lies 100 font units from the anchor.
    const int reach = static_cast<int>(std::ceil(100 * scale)) + thickness + 2 * kMaskMargin;
    cv::Mat probe(2 * reach + 1, 2 * reach + 1, CV_8UC1);
    cv::Rect extent;
    for (int c = ' '; c <= '~'; ++c) {
        probe.setTo(0);
        cv::putText(probe, std::string(1, static_cast<char>(c)), {reach, reach}, font, scale, 255, thickness,
                    cv::LINE_8);
        const cv::Rect ink = cv::boundingRect(probe);
        if (c == ' ' && !ink.empty()) return;  // spaces must not add ink of their own to the masks
        if (ink.empty()) continue;
        if (!inside_with_margin(ink, probe.size())) return;
        extent |= ink;
    }
    // At another phase a glyph sits less than a pixel further right: one column of slack each side.
    area = cv::Rect(extent.x - reach - 1 - kMaskMargin, extent.y - reach - kMaskMargin,
                    extent.width + 2 + 2 * kMaskMargin, extent.height + 2 * kMaskMargin);

    // A glyph whose anchor is area.width + kMaskMargin + 1 pixels or more before another one's
    // leaves its ink, with margin, left of the other's mask.
    const std::int64_t gap_fixed = std::int64_t{area.width + kMaskMargin + 1} * kFixedOne;
    gap_spaces = static_cast<int>((gap_fixed + std::int64_t{space} * hscale - 1) / (std::int64_t{space} * hscale));
    // Spaces of a multiple of 65536 font units move the pen by whole pixels; as many as the gap needs.
    const int cycle = kFixedOne / std::gcd(space, kFixedOne);
    cycle_spaces = (gap_spaces + cycle - 1) / cycle * cycle;

    // Coin change over the advances: spaces first, since putText passes them almost for free, then
    // the widest characters, so that few glyphs with strokes are drawn off the mask.
    std::array<unsigned char, 95> by_width{};
    std::iota(by_width.begin(), by_width.end(), static_cast<unsigned char>(' '));
    std::stable_sort(by_width.begin() + 1, by_width.end(),
                     [this](unsigned char a, unsigned char b) { return advance(a) > advance(b); });
    filler.assign(kFillerLimit, 0);
    filler[0] = ' ';  // the empty string: any non-zero entry marks a reachable advance
    for (int v = 1; v < kFillerLimit; ++v) {
        for (const unsigned char c : by_width) {
            const int a = advance(c);
            if (a > 0 && a <= v && filler[v - a] != 0) {
                filler[v] = c;
                break;
            }
        }
    }
    drawable_ = true;
}

// Writes into scratch_text a string after which the pen has the phase it has after
// `advance_before` font units of text, ending in enough spaces that its ink stays off the mask.
// Returns the string's advance.
std::int64_t GlyphFace::write_phase_prefix(const std::string& text, std::size_t index, std::int64_t advance_before) {
    scratch_text.clear();
    if (advance_before == 0) return 0;
    const std::int64_t fill = advance_before - std::int64_t{gap_spaces} * advances[0];
    if (fill >= 0 && fill < kFillerLimit && filler[fill] != 0) {
        for (std::int64_t v = fill; v > 0; v -= advance(filler[v]))
            scratch_text.push_back(static_cast<char>(filler[v]));
        scratch_text.append(gap_spaces, ' ');
        return advance_before;
    }
    // Early in a line there is no room for the gap, and very long lines outgrow the filler table:
    // the real predecessors, then spaces that move the pen by whole pixels only.
    scratch_text.assign(text, 0, index);
    scratch_text.append(cycle_spaces, ' ');
    return advance_before + std::int64_t{cycle_spaces} * advances[0];
}

std::optional<GlyphMask> GlyphFace::draw(const std::string& text, std::size_t index, std::int64_t advance_before) {
    const std::int64_t prefix_advance = write_phase_prefix(text, index, advance_before);
    scratch_text.push_back(text[index]);
    scratch.create(area.size(), CV_8UC1);
    scratch.setTo(0);
    // The glyph's anchor lands at -area.tl(), its pen keeping the fraction it has on the canvas.
    const int origin_x = -area.x - static_cast<int>((prefix_advance * hscale_) >> 16);
    cv::putText(scratch, scratch_text, {origin_x, -area.y}, font_, static_cast<double>(hscale_) / kFixedOne, 255,
                thickness_, cv::LINE_8);

    GlyphMask mask;
    for (int y = 0; y < scratch.rows; ++y) {
        const std::uint8_t* row = scratch.ptr<std::uint8_t>(y);
        for (int x = 0; x < scratch.cols;) {
            if (row[x] == 0) {
                ++x;
                continue;
            }
            const int begin = x;
            while (x < scratch.cols && row[x] != 0) ++x;
            mask.spans.push_back({y, begin, x});
            mask.ink |= cv::Rect(begin, y, x - begin, 1);
        }
    }
    if (!mask.ink.empty() && !inside_with_margin(mask.ink, scratch.size())) return std::nullopt;
    for (GlyphMask::Span& span : mask.spans) span = {span.dy + area.y, span.x_begin + area.x, span.x_end + area.x};
    mask.ink += area.tl();
    return mask;
}
