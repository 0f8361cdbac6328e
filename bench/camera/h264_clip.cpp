/*
 * Encodes rendered scene frames into a video file through an in-process GStreamer pipeline. The
 * calling thread renders and pushes the frames one by one, signals end of stream, then waits on
 * the bus, because encoding and writing run on the pipeline's own threads.
 */
#include "bench/camera/h264_clip.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <span>

#include "platform/simcamera/scene.h"

namespace camera_bench {

bool write_h264_clip(const std::string& path, int width, int height, int fps, int frames) {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    // The input caps stay 640 x 480 for every output size; without borders the scaler stretches
    // the picture to fill 1920 x 1080. block=true makes a push wait while the source's queue is
    // full.
    const std::string description =
        "appsrc name=scene format=time block=true caps=video/x-raw,format=YUY2,width=640,height=480,framerate=" +
        std::to_string(fps) +
        "/1 ! videoconvert ! videoscale add-borders=false ! video/x-raw,width=" + std::to_string(width) +
        ",height=" + std::to_string(height) + " ! x264enc speed-preset=ultrafast key-int-max=" + std::to_string(fps) +
        " ! h264parse ! matroskamux ! filesink location=\"" + path + "\"";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) return false;
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "scene");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Whole nanoseconds: 30 fps gives 33,333,333, so frame 239 starts at 7,966,666,587 ns.
    const GstClockTime duration = GST_SECOND / GstClockTime(fps);
    for (int n = 0; n < frames; ++n) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sim::scene::kFrameBytes, nullptr);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            sim::scene::render(uint64_t(n), std::span<uint8_t>(map.data, map.size));
            gst_buffer_unmap(buffer, &map);
        }
        GST_BUFFER_PTS(buffer) = GstClockTime(n) * duration;
        GST_BUFFER_DURATION(buffer) = duration;
        // The push takes ownership of the buffer, so it is not unreferenced here.
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus* bus = gst_element_get_bus(pipeline);
    // Null after 120 seconds without either message, which counts as not written.
    GstMessage* end =
        gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool written = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end) gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return written;
}

}  // namespace camera_bench
