#include "image/image_yolov6.h"

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>

#include "image/frame_resize.h"
#include "image/glyph_cache.h"
#include "image/yuyv_convert.h"

Image::Image() : glyphs(std::make_unique<GlyphCache>()) {}

Image::~Image() = default;

int Image::init(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint32_t out_width,
                std::uint32_t out_height, std::uint32_t out_channels, void* memory) {
    img_w = width;
    img_h = height;
    img_c = channels;
    out_w = out_width;
    out_h = out_height;
    out_c = out_channels;
    auto* base = static_cast<std::uint8_t*>(memory);
    img_buffer[0] = base;
    // No arithmetic on a missing buffer: both stay null and every operation reports it.
    img_buffer[1] = base != nullptr ? base + static_cast<std::size_t>(out_w) * out_h * out_c : nullptr;
    return 0;
}

std::uint8_t* Image::get_img(std::uint8_t index) {
    borders[index].forget();
    return img_buffer[index];
}

std::uint8_t Image::get_buf_id() {
    return cur_buf;
}

void Image::camera_to_image(const void* src, int length) {
    cur_buf = static_cast<std::uint8_t>(1 - cur_buf);
    // The header raises OpenCV's assertion for a null buffer or a negative length instead of
    // letting the copy fault.
    const cv::Mat target(1, length, CV_8UC1, current_buffer());
    if (length > 0) std::memcpy(target.data, src, static_cast<std::size_t>(length));
    borders[cur_buf].bytes_written(static_cast<std::size_t>(std::max(length, 0)));
}

void Image::convert_format() {
    // Viewing the buffer first raises OpenCV's assertion for a null buffer, as the other
    // operations on the current buffer do. The conversion itself works in place from the end of the
    // frame towards its start, so it needs no scratch copy of the frame at all.
    const cv::Mat frame(static_cast<int>(img_h), static_cast<int>(img_w), CV_8UC4, current_buffer());
    yuyv_to_bgra(frame.data, frame.data, static_cast<std::size_t>(img_w) * img_h);
}

void Image::convert_size(int src_w, int dst_w, int src_h, int dst_h, bool pad) {
    const FrameGeometry geometry{img_w, img_h, out_w, out_h, static_cast<std::size_t>(out_w) * out_h * out_c};
    const ResizeRequest request{src_w, dst_w, src_h, dst_h, pad};
    // Whatever was drawn on the camera-size frame lies within its bytes at the buffer's start.
    KeptBorder& border = borders[cur_buf];
    border.bytes_written(std::size_t{img_w} * img_h * 4);
    resize_frame(current_buffer(), geometry, request, border.rows_for(geometry, request));
    border.scaled(geometry, request);
}
