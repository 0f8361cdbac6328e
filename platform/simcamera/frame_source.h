// What a simulated UVC camera shows: one YUYV 640 x 480 picture per frame number.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace sim {

struct CameraSpec;

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Frame N into `out` (scene::kFrameBytes). Called by the camera's producer thread only.
    virtual void render(uint64_t frame, std::span<uint8_t> out) = 0;
    // Frame N has been handed to a queued buffer.
    virtual void delivered(uint64_t) {}
};

// The source for a camera node; null with *error set when it cannot be made (unreadable file).
std::unique_ptr<FrameSource> make_frame_source(const CameraSpec& spec, int camera_index, std::string* error);

}  // namespace sim
