#pragma once
// What one frame buffer's canvas border still holds between frames, so that scaling the next
// frame onto the same canvas writes only the rows whose border something overwrote.
//
// After a padded scaling every border pixel is black. Until the buffer's next scaling, three
// things can overwrite border pixels: the camera frame copied into the buffer's start, anything
// drawn on the camera-size frame there, and text drawn on the canvas. The first two stay within
// the buffer's first bytes (bytes_written); text reports the rows it reached (rows_drawn).
// Anything else that writes into the buffer must call forget.
//
// Not thread-safe: it belongs to its buffer and follows the buffer's own hand-over between the
// capture thread and the image thread (image/image_yolov6.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/frame_resize.h"

class KeptBorder {
public:
    // The buffer's first `bytes` bytes changed.
    void bytes_written(std::size_t bytes);
    // Canvas rows [top, bottom) changed (clipped to the canvas).
    void rows_drawn(int top, int bottom);
    // Anything in the buffer may have changed.
    void forget();

    // For resize_frame's border_kept: the rows whose border is still intact when the buffer is
    // scaled again with the same geometry and request; empty when nothing is known.
    std::span<const std::uint8_t> rows_for(const FrameGeometry& geometry, const ResizeRequest& request);
    // After resize_frame returned for this geometry and request: a padded scaling has written the
    // whole canvas, border included; any other request leaves nothing known.
    void scaled(const FrameGeometry& geometry, const ResizeRequest& request);

private:
    bool known = false;
    FrameGeometry geometry{};
    ResizeRequest request{};
    std::size_t written_bytes = 0;   // the buffer's first bytes changed since the scaling
    std::vector<std::uint8_t> kept;  // one entry per canvas row: 1 while its border is intact
};
