// Shared set-up for the pre-processing tests: the simulated board, a fresh bundle directory,
// and captured standard streams.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mmngr/mmngr.h"
#include "tools/bundle/preprocess_bundle.h"

namespace preruntime_test {

inline constexpr uint64_t kFrameBytes = 640 * 640 * 2;
inline constexpr uint64_t kOutputBytes = 4'915'200;

// A contiguous buffer holding one 640 x 640 YUYV frame.
struct FrameBuffer {
    MMNGR_ID id = 0;
    unsigned int phys = 0;
    void* cpu = nullptr;
    FrameBuffer() { EXPECT_EQ(mmngr_alloc_in_user_ext(&id, kFrameBytes, &phys, &cpu, 0, nullptr), R_MM_OK); }
    ~FrameBuffer() { mmngr_free_in_user_ext(id); }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    void fill(const std::vector<uint8_t>& frame) { std::memcpy(cpu, frame.data(), frame.size()); }
};

// A test-private directory holding a freshly written bundle, removed afterwards.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VISICAM_SIM", "1", 1);
        ::unsetenv("VISICAM_SIM_FAULT");
        char pattern[] = "/tmp/visicam_bundle_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        bundle_ = root_ + "/preprocess";
        std::string error;
        ASSERT_TRUE(write_preprocess_bundle(bundle_, &error)) << error;
    }
    void TearDown() override {
        ::unsetenv("VISICAM_SIM_FAULT");
        std::filesystem::remove_all(root_);
    }

    void write_text(const std::string& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    void resize_file(const std::string& path, std::uintmax_t size) const { std::filesystem::resize_file(path, size); }

    std::string root_;
    std::string bundle_;
};

// The integer YUYV rule of the frame image, per pixel, as the reference for the network input.
inline void reference_rgb(int y, int u, int v, int* r, int* g, int* b) {
    auto clamp = [](int x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
    const int c = y - 16, d = u - 128, e = v - 128;
    *b = clamp((298 * c + 516 * d + 128) >> 8);
    *g = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
    *r = clamp((298 * c + 409 * e + 128) >> 8);
}

// 3 x 640 x 640 floats, planes R, G, B, each value / 255.
inline std::vector<float> reference_tensor(const uint8_t* yuyv) {
    constexpr int w = 640, h = 640, plane = w * h;
    std::vector<float> out(3 * plane);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* group = yuyv + (y * w + (x & ~1)) * 2;
            int r, g, b;
            reference_rgb(group[(x & 1) * 2], group[1], group[3], &r, &g, &b);
            out[0 * plane + y * w + x] = r / 255.0f;
            out[1 * plane + y * w + x] = g / 255.0f;
            out[2 * plane + y * w + x] = b / 255.0f;
        }
    return out;
}

// A frame that covers every byte value in every position, with clamping in both directions.
inline std::vector<uint8_t> known_frame() {
    std::vector<uint8_t> frame(kFrameBytes);
    uint32_t state = 12345;
    for (size_t i = 0; i < frame.size(); ++i) {
        state = state * 1103515245u + 12345u;
        frame[i] = static_cast<uint8_t>(i < 1024 ? i * 7 : state >> 24);
    }
    return frame;
}

}  // namespace preruntime_test
