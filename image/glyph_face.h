#pragma once
// One Hershey font at one fixed-point scale and thickness, and masks of its glyphs drawn alone by
// cv::putText at any pen phase (LINE_8).
//
// putText has no way to start a glyph at a sub-pixel position, so a glyph gets its phase from the
// characters drawn before it: a string whose advance gives the same pen fraction, then enough
// spaces (which have no strokes) to keep the ink of those characters off the mask.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <opencv2/core.hpp>

// putText's fixed point (scales and pen positions): 16 fraction bits.
inline constexpr int kFixedOne = 1 << 16;

// The pixels a glyph sets, relative to its anchor: the whole-pixel part of its pen position, on
// the baseline row given to putText.
struct GlyphMask {
    struct Span {
        int dy;
        int x_begin;
        int x_end;  // one past the last pixel
    };
    cv::Rect ink;  // bounding box of the spans
    std::vector<Span> spans;
};

class GlyphFace {
public:
    // hscale: the scale as putText rounds it, cvRound(scale * 65536).
    GlyphFace(int font, int hscale, int thickness);

    int font() const { return font_; }
    int hscale() const { return hscale_; }
    int thickness() const { return thickness_; }
    // False when the masks cannot be drawn exactly (a space with strokes, a glyph too large).
    bool drawable() const { return drawable_; }
    // Printable ASCII only, in font units.
    int advance(unsigned char c) const { return advances[c - ' ']; }

    // The mask of text[index] (printable ASCII) when glyphs of `advance_before` font units precede
    // it. Nothing when the glyph came near the edge of the mask, where putText could have clipped it.
    std::optional<GlyphMask> draw(const std::string& text, std::size_t index, std::int64_t advance_before);

private:
    std::int64_t write_phase_prefix(const std::string& text, std::size_t index, std::int64_t advance_before);

    int font_;
    int hscale_;
    int thickness_;
    bool drawable_ = false;
    std::array<int, 95> advances{};
    cv::Rect area;         // where any glyph's ink can be, relative to its anchor, with margins
    int gap_spaces = 0;    // spaces that keep a preceding glyph's ink out of `area`
    int cycle_spaces = 0;  // spaces whose advance moves the pen by whole pixels only
    // For an advance v in font units, the last character of a string of that advance (0: none).
    std::vector<unsigned char> filler;
    std::string scratch_text;
    cv::Mat scratch;
};
