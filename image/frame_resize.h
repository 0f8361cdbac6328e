#pragma once
// Scaling a BGRA frame onto the output canvas in place, with an optional opaque black border.
//
// The frame buffer holds a packed BGRA picture of in_w x in_h at its start and has room for
// `capacity` bytes (one output-sized frame). The request (src_w, dst_w, src_h, dst_h, pad):
//   - src and dst sizes equal and no pad: nothing happens;
//   - both dimensions differ: the picture is scaled to dst_w x dst_h by nearest neighbour
//     (OpenCV's INTER_NEAREST); if only one differs the picture keeps its size;
//   - pad: a border of (0, 0, 0, 255) surrounds it, top = (out_h - dst_h) / 2,
//     bottom = out_h - dst_h - top, left = (out_w - dst_w) / 2, right = out_w - dst_w - left;
//   - the result is written back packed (rows of its own width) at the start of the buffer.
// The copy back covers the result's own bytes, at most `capacity`: a result smaller than the
// output (no pad, or a pad around an unscaled picture) leaves the rest of the buffer as it was,
// and nothing beyond the result is ever read. With pad, a target larger than the output (or
// negative) would need a negative border; it raises cv::Exception (StsBadArg) and leaves the
// buffer untouched.

#include <cstddef>
#include <cstdint>
#include <span>

struct FrameGeometry {
    std::uint32_t in_w, in_h;    // picture in the buffer before scaling
    std::uint32_t out_w, out_h;  // output canvas
    std::size_t capacity;        // bytes of the frame buffer
};

struct ResizeRequest {
    int src_w, dst_w, src_h, dst_h;
    bool pad;
};

// Reference behaviour: OpenCV resize into new memory, OpenCV border into new memory, copy back.
void resize_frame_straightforward(std::uint8_t* frame, const FrameGeometry& geometry, const ResizeRequest& request);

// Writes the scaled rows and the border straight into the buffer, bottom row first, each source
// row read once for all the rows it repeats into. Returns false without touching the buffer where
// that cannot give the straightforward result (a destination row would overwrite source rows
// still to be read, the result does not fit the buffer, or the sizes are out of its range).
//
// border_kept[r] != 0 promises that the border pixels of result row r (the whole row above and
// below the picture, left and right of it otherwise) already hold the border colour, so they are
// not written again: a canvas whose border survives from an earlier frame costs only its picture.
// Rows beyond the span, and every row when there is no pad, are written whole.
bool resize_frame_direct(std::uint8_t* frame, const FrameGeometry& geometry, const ResizeRequest& request,
                         std::span<const std::uint8_t> border_kept = {});

// The direct way where it applies (with border_kept), the straightforward one otherwise.
void resize_frame(std::uint8_t* frame, const FrameGeometry& geometry, const ResizeRequest& request,
                  std::span<const std::uint8_t> border_kept = {});
