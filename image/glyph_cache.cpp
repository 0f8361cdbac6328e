#include "image/glyph_cache.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace {

// Scales and thicknesses masks are drawn for: at 0.25 a glyph is still several pixels wide.
constexpr int kMinHscale = kFixedOne / 4;
constexpr int kMaxHscale = kFixedOne * 4;
constexpr int kMaxThickness = 16;
// A glyph is stamped only with this many clear pixels between its ink and each canvas edge: the
// end points of OpenCV's lines and polygon edges lie within half a pixel of a pixel they draw, so
// none of them is clipped there.
constexpr int kEdgeMargin = 2;
// At most this many masks in one face (some megabytes). Text that keeps reaching new phases fills
// a face in time; the call that would pass the bound goes to putText, and the next call starts the
// face's masks afresh, so a long run neither grows nor stays on the slow path.
constexpr std::size_t kMaxMasksPerFace = 16384;
// Anchors further out than this go to putText, which alone knows what such coordinates draw.
constexpr std::int64_t kMaxAnchor = 1 << 24;

bool anchor_in_range(std::int64_t v) {
    return v >= -kMaxAnchor && v <= kMaxAnchor;
}

bool printable(unsigned char c) {
    return c >= ' ' && c <= '~';
}

cv::Rect grown(const cv::Rect& r, int by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

}  // namespace

cv::Rect GlyphCache::put_text(cv::Mat& canvas, const std::string& text, cv::Point origin, int font, double scale,
                              const cv::Scalar& colour, int thickness) {
    const int hscale = cvRound(scale * kFixedOne);  // as putText rounds it
    bool stampable = canvas.type() == CV_8UC4 && hscale >= kMinHscale && hscale <= kMaxHscale && thickness >= 1 &&
                     thickness <= kMaxThickness;
    if (stampable) {
        Face& f = face(font, hscale, thickness);
        if (f.masks.size() >= kMaxMasksPerFace) f.masks.clear();  // no stamp refers to them between calls
        stampable = collect_stamps(canvas, text, origin, f);
    }
    if (stampable) {
        const cv::Vec4b pixel(cv::saturate_cast<std::uint8_t>(colour[0]), cv::saturate_cast<std::uint8_t>(colour[1]),
                              cv::saturate_cast<std::uint8_t>(colour[2]), cv::saturate_cast<std::uint8_t>(colour[3]));
        cv::Rect drawn;
        for (const Stamp& stamp : stamps) {
            for (const GlyphMask::Span& span : stamp.mask->spans) {
                cv::Vec4b* row = canvas.ptr<cv::Vec4b>(stamp.anchor.y + span.dy) + stamp.anchor.x;
                std::fill(row + span.x_begin, row + span.x_end, pixel);
            }
            drawn |= stamp.mask->ink + stamp.anchor;
        }
        return drawn;
    }
    ++put_text_calls;
    cv::putText(canvas, text, origin, font, scale, colour, thickness, cv::LINE_8);
    return {0, 0, canvas.cols, canvas.rows};
}

// Collects a stamp for every glyph that reaches the canvas; false when putText must draw the call.
bool GlyphCache::collect_stamps(const cv::Mat& canvas, const std::string& text, cv::Point origin, Face& face) {
    stamps.clear();
    if (!face.glyphs.drawable() || !anchor_in_range(origin.x) || !anchor_in_range(origin.y)) return false;
    const cv::Rect area(0, 0, canvas.cols, canvas.rows);
    std::int64_t advance = 0;  // font units before the current glyph
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!printable(c)) return false;
        const std::int64_t before = advance;
        advance += face.glyphs.advance(c);
        if (c == ' ') continue;  // no strokes, as the face checked
        const GlyphMask* mask = this->mask(face, text, i, before);
        if (mask == nullptr) return false;
        if (mask->spans.empty()) continue;
        const std::int64_t anchor_x = (std::int64_t{origin.x} * kFixedOne + before * face.glyphs.hscale()) >> 16;
        if (!anchor_in_range(anchor_x)) return false;

        const cv::Point anchor(static_cast<int>(anchor_x), origin.y);
        const cv::Rect reach = grown(mask->ink + anchor, kEdgeMargin);
        const cv::Rect visible = reach & area;
        if (visible == reach) {
            stamps.push_back({mask, anchor});
        } else if (!visible.empty()) {
            return false;  // clipped by an edge
        }
    }
    return true;
}

GlyphCache::Face& GlyphCache::face(int font, int hscale, int thickness) {
    for (Face& f : faces) {
        if (f.glyphs.font() == font && f.glyphs.hscale() == hscale && f.glyphs.thickness() == thickness) return f;
    }
    return faces.emplace_back(Face{GlyphFace(font, hscale, thickness), {}});
}

const GlyphMask* GlyphCache::mask(Face& face, const std::string& text, std::size_t index, std::int64_t advance_before) {
    const auto phase = static_cast<std::uint32_t>((advance_before * face.glyphs.hscale()) & (kFixedOne - 1));
    const std::uint32_t key = static_cast<std::uint32_t>(static_cast<unsigned char>(text[index])) << 16 | phase;
    if (const auto found = face.masks.find(key); found != face.masks.end()) return &found->second;
    if (face.masks.size() >= kMaxMasksPerFace) return nullptr;
    std::optional<GlyphMask> drawn = face.glyphs.draw(text, index, advance_before);
    if (!drawn) return nullptr;
    return &face.masks.emplace(key, std::move(*drawn)).first->second;
}
