/*
 * Renders one scene frame straight into the mapped memory of a new GStreamer buffer, which the
 * caller then owns; no timestamp is set here.
 */
#include "tools/stream_server/scene_feed.h"

#include <gst/gst.h>

#include <span>

#include "platform/simcamera/scene.h"

namespace stream_server {

GstBuffer* scene_buffer(uint64_t number) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sim::scene::kFrameBytes, nullptr);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        sim::scene::render(number, std::span<uint8_t>(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
    }
    return buffer;
}

}  // namespace stream_server
