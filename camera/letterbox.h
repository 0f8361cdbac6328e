// Fitting a stream's picture into the 640 x 480 YUYV capture frame with its aspect kept, on the
// grey the capture side uses for uncovered rows (luma 0x72, chroma 0x80).
#pragma once

#include <cstdint>
#include <span>

namespace netcam {

inline constexpr int kFrameWidth = 640;
inline constexpr int kFrameHeight = 480;
inline constexpr uint32_t kFrameBytes = uint32_t(kFrameWidth) * kFrameHeight * 2;
inline constexpr uint8_t kGreyLuma = 0x72;
inline constexpr uint8_t kGreyChroma = 0x80;

// Where the picture goes inside the frame. x and width are even (YUYV pairs share chroma).
struct Placement {
    int x = 0, y = 0, width = kFrameWidth, height = kFrameHeight;
    bool operator==(const Placement&) const = default;
};

// The largest rectangle of the stream's displayed aspect (width x height pixels of shape
// par_n : par_d) that fits the frame, centred. Nonsense sizes give the whole frame.
Placement fit_in_frame(int width, int height, int par_n = 1, int par_d = 1);

// A picture of width x height (even width, at most the frame) centred in the frame.
Placement centred(int width, int height);

// The whole frame in grey. `frame` holds kFrameBytes.
void fill_grey(std::span<uint8_t> frame);

// Writes a YUYV picture of placement.width x placement.height (rows `stride` bytes apart) at its
// place in `frame` and grey everywhere else. `frame` holds kFrameBytes.
void place_picture(const uint8_t* picture, int stride, const Placement& placement, std::span<uint8_t> frame);

}  // namespace netcam
