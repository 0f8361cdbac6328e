// The simulated scene camera's frames (platform/simcamera/scene.h) as GStreamer buffers, for the
// test stream server: frame N is the scene's frame N, with N stamped into its bottom rows.
#pragma once

#include <cstdint>

typedef struct _GstBuffer GstBuffer;

namespace stream_server {

struct FeedSettings {
    int width = 640, height = 480;  // what the stream carries (the scene is scaled to it)
    int fps = 30;
    uint64_t stall_after = 0;  // stop sending after this many frames, keeping the connection; 0: never
};

// Frame `number` of the scene, 640 x 480 YUY2, in a new buffer.
GstBuffer* scene_buffer(uint64_t number);

}  // namespace stream_server
