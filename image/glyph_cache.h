#pragma once
// Text stamped from cached glyph masks: the same pixels cv::putText draws with LINE_8, at a small
// fraction of its cost for the short overlay lines drawn on every frame.
//
// Why stamping is exact: putText draws glyph i of a line with its pen at the fixed-point position
// origin.x * 65536 + K * hscale, where K is the sum of the advances of the glyphs before it (font
// units) and hscale = cvRound(scale * 65536). OpenCV's LINE_8 rasterisation (thin lines, the
// polygons of thick segments, the round joints) depends only on coordinates relative to each
// other, so a glyph drawn with a pen of the same fractional part (its phase, the low 16 bits)
// covers the same pixels moved by the whole-pixel part. One mask per (character, phase), drawn
// once by putText itself (image/glyph_face.h), therefore reproduces putText. The whole call goes
// to putText instead for:
// - a glyph close to a canvas edge: OpenCV moves the end points of the lines it clips, which can
//   change the pixels that stay visible (glyphs wholly off the canvas draw nothing and are skipped);
// - anything the masks do not cover: a canvas that is not 8-bit BGRA, characters outside
//   printable ASCII, scales outside [0.25, 4], thickness outside [1, 16], a face whose cache is
//   full (the next call starts it afresh).
// putText writes one solid colour without blending, so the order in which the glyphs of one call
// are stamped does not matter, while separate calls keep their order.
//
// Ownership: not thread-safe. Each Image owns one and only the thread that draws on that Image
// (the image thread) uses it. Masks are built on first use; once the characters and phases a
// product's lines reach have all been seen, drawing allocates nothing.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include <opencv2/core.hpp>

#include "image/glyph_face.h"

class GlyphCache {
public:
    // Draws exactly what cv::putText(canvas, text, origin, font, scale, colour, thickness,
    // cv::LINE_8) draws; the arguments come in putText's order. Returns a rectangle of the canvas
    // holding every pixel drawn: the stamped glyphs' ink, or the whole canvas when putText drew.
    cv::Rect put_text(cv::Mat& canvas, const std::string& text, cv::Point origin, int font, double scale,
                      const cv::Scalar& colour, int thickness);

    // How many put_text calls were handed to cv::putText rather than stamped.
    std::size_t calls_drawn_by_put_text() const { return put_text_calls; }

private:
    struct Face {
        GlyphFace glyphs;
        std::unordered_map<std::uint32_t, GlyphMask> masks;  // key: character << 16 | phase
    };
    struct Stamp {
        const GlyphMask* mask;
        cv::Point anchor;
    };

    Face& face(int font, int hscale, int thickness);
    const GlyphMask* mask(Face& face, const std::string& text, std::size_t index, std::int64_t advance_before);
    bool collect_stamps(const cv::Mat& canvas, const std::string& text, cv::Point origin, Face& face);

    std::vector<Face> faces;
    std::vector<Stamp> stamps;  // the current call's glyphs, kept for its capacity
    std::size_t put_text_calls = 0;
};
