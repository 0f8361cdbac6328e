/*
 * Tests write pixels through current(), call the Image's methods, then read the result back there.
 */
#pragma once
// An Image over two output-sized frame buffers in test-owned memory.

#include <cstdint>
#include <vector>

#include "image/image_yolov6.h"

struct ImageOverMemory {
    ImageOverMemory(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h)
        : frame_bytes(static_cast<std::size_t>(out_w) * out_h * 4), memory(frame_bytes * 2) {
        image.init(in_w, in_h, 2, out_w, out_h, 4, memory.data());
    }
    std::uint8_t* current() { return image.get_img(image.get_buf_id()); }

    // Must stay declared before memory: members initialise in declaration order, and memory's size
    // is read from it.
    std::size_t frame_bytes;
    std::vector<std::uint8_t> memory;
    Image image;
};
