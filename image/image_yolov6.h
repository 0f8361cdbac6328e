#pragma once
// The frame store and drawing canvas: two frame buffers inside memory the caller provides, which
// the capture side fills alternately with camera frames (packed YUYV) and which are converted in
// place to BGRA, scaled onto the output canvas and drawn on.
//
// No locking of its own: the pipeline orders the capture thread (camera_to_image) against the
// image thread (conversion and drawing) so that a frame is never captured into the buffer being
// converted or drawn on. The glyph cache behind the text is the image thread's alone.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image/kept_border.h"

class GlyphCache;
namespace cv {
class Mat;
template <typename T>
class Rect_;
}  // namespace cv

class Image {
public:
    Image();
    ~Image();  // the buffers belong to the memory's provider and are not released
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Stores the sizes; frame buffer 0 starts at `memory`, frame buffer 1 one output frame
    // (out_w * out_h * out_c bytes) later. Always returns 0.
    int init(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint32_t out_width,
             std::uint32_t out_height, std::uint32_t out_channels, void* memory);

    // Index 0 or 1, not checked. Writing through the pointer is allowed: the buffer's kept border
    // (image/kept_border.h) is forgotten, so its next scaling writes the whole canvas.
    std::uint8_t* get_img(std::uint8_t index);
    // The same buffer for reading only (the finished picture on its way out), which keeps what is
    // known of its border.
    const std::uint8_t* picture(std::uint8_t index) const { return img_buffer[index]; }
    std::uint8_t get_buf_id();  // index of the current buffer

    // Makes the other buffer current, then copies `length` bytes of `src` into it: the newest frame
    // is always the current buffer and the previous one stays intact.
    void camera_to_image(const void* src, int length);

    // Current buffer: img_w x img_h YUYV to BGRA in place (integer BT.601, studio-range luma).
    void convert_format();

    // Current buffer: scale the img_w x img_h BGRA picture and surround it with an opaque black
    // border on the out_w x out_h canvas (see image/frame_resize.h for every case). The border rows
    // that still hold black from this buffer's previous frame are not written again.
    void convert_size(int src_w, int dst_w, int src_h, int dst_h, bool pad);

    // Centre-size box (pixels of the img_w x img_h BGRA frame) to an outlined box with a filled
    // label tab, clamped to stay one pixel inside the frame. Colour words are 0x00RRGGBB.
    void draw_rect(int x, int y, int w, int h, const char* text, std::uint32_t colour);

    // Closed outline through `points` (x, y pixels of the img_w x img_h BGRA frame), 2 pixels wide,
    // clipped to the frame. Colour words are 0x00RRGGBB.
    void draw_outline(std::span<const std::array<int, 2>> points, std::uint32_t colour);

    // Outline (x0, y0)-(x1, y1) plus a label tab with black italic text on the img_w x img_h frame.
    // Mode 1: tab on the box's top-left; mode 2: tab mirrored to x0 from the right edge; other
    // modes: tab at the frame's top-left corner.
    void write_string_rgb_boundingbox(const std::string& text, std::uint32_t mode, std::uint32_t x0, std::uint32_t y0,
                                      std::uint32_t x1, std::uint32_t y1, float scale, std::uint32_t colour);

    // Coloured text with a black outline on the out_w x out_h canvas, baseline at y. Mode 1: starts
    // at x; mode 2: ends x pixels before the right edge; other modes: origin (0, 0).
    void write_string_rgb(const std::string& text, std::uint32_t mode, std::uint32_t x, std::uint32_t y, float scale,
                          std::uint32_t colour);

    // The same on the img_w x img_h BGRA frame, for the picture sent without the canvas: the text
    // is smaller there, so the passes are 2 and 1 pixels thick instead of 4 and 2.
    void write_string_rgb_on_frame(const std::string& text, std::uint32_t mode, std::uint32_t x, std::uint32_t y,
                                   float scale, std::uint32_t colour);

private:
    // Outlined text on `surface`: black at thickness `outline`, then `colour` at `stroke`; mode as
    // write_string_rgb, right alignment against the surface's width. Returns a rectangle holding
    // every pixel it changed.
    cv::Rect_<int> write_outlined(cv::Mat& surface, const std::string& text, std::uint32_t mode, std::uint32_t x,
                                  std::uint32_t y, float scale, std::uint32_t colour, int outline, int stroke);
    std::uint8_t* current_buffer() const { return img_buffer[cur_buf]; }

    std::uint8_t* img_buffer[2] = {nullptr, nullptr};  // frame buffers 0 and 1 (not owned)
    std::uint8_t cur_buf = 0;                          // changes only in camera_to_image
    // What each buffer's canvas border still holds, under the same hand-over as the buffer.
    std::array<KeptBorder, 2> borders;
    // Sizes, fixed by init: input picture (YUYV, img_c = 2 bytes per pixel) and output canvas
    // (BGRA, out_c = 4 bytes per pixel).
    std::uint32_t img_h = 0;
    std::uint32_t img_w = 0;
    std::uint32_t img_c = 0;
    std::uint32_t out_h = 0;
    std::uint32_t out_w = 0;
    std::uint32_t out_c = 0;
    // Masks of the glyphs drawn so far, so that text costs a few pixel runs per glyph rather than
    // putText's polygons (see image/glyph_cache.h). Used only by the drawing methods.
    std::unique_ptr<GlyphCache> glyphs;
};
