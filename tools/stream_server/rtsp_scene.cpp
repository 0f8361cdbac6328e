#include "tools/stream_server/rtsp_scene.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <string>

namespace stream_server {

namespace {

// One client's stream: its appsrc, the frames it has sent, the number of the last one.
struct Feed {
    GstElement* source = nullptr;
    FeedSettings settings;
    uint64_t sent = 0;
    uint64_t last = 0;
};

// Frames are numbered by the time since the server started, so that numbers keep growing across
// a client's reconnections, as a live camera's pictures do.
uint64_t clock_frame(int fps) {
    static const gint64 start = g_get_monotonic_time();
    return uint64_t(g_get_monotonic_time() - start) * uint64_t(fps) / G_USEC_PER_SEC;
}

gboolean push_frame(void* data) {
    auto* feed = static_cast<Feed*>(data);
    if (feed->settings.stall_after != 0 && feed->sent >= feed->settings.stall_after) return G_SOURCE_CONTINUE;
    const uint64_t number = std::max(clock_frame(feed->settings.fps), feed->sent == 0 ? 0 : feed->last + 1);
    if (gst_app_src_push_buffer(GST_APP_SRC(feed->source), scene_buffer(number)) != GST_FLOW_OK) {
        gst_object_unref(feed->source);  // the client went: its media is torn down
        delete feed;
        return G_SOURCE_REMOVE;
    }
    feed->last = number;
    ++feed->sent;
    return G_SOURCE_CONTINUE;
}

void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, void* data) {
    const auto* settings = static_cast<const FeedSettings*>(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(element), "scene");
    gst_object_unref(element);
    if (!source) return;
    // A frame or two ahead at most, the oldest dropped, while the client is still setting up.
    gst_app_src_set_max_buffers(GST_APP_SRC(source), 2);
    gst_app_src_set_leaky_type(GST_APP_SRC(source), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    g_timeout_add(1000 / settings->fps, push_frame, new Feed{source, *settings});
}

std::string launch_line(const FeedSettings& feed) {
    const std::string fps = std::to_string(feed.fps);
    return "( appsrc name=scene is-live=true format=time do-timestamp=true "
           "caps=video/x-raw,format=YUY2,width=640,height=480,framerate=" +
           fps + "/1 ! videoconvert ! videoscale add-borders=false ! video/x-raw,width=" + std::to_string(feed.width) +
           ",height=" + std::to_string(feed.height) +
           ",pixel-aspect-ratio=1/1 ! x264enc tune=zerolatency speed-preset=ultrafast pass=quant quantizer=18 "
           "key-int-max=" +
           fps + " ! rtph264pay name=pay0 pt=96 config-interval=1 )";
}

}  // namespace

int serve_rtsp(int port, const FeedSettings& feed) {
    clock_frame(feed.fps);         // frame 0 is now
    static FeedSettings settings;  // read by every client's set-up for the life of the program
    settings = feed;
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, std::to_string(port).c_str());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch_line(settings).c_str());
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), &settings);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, "/scene", factory);
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(server, nullptr) == 0) return -1;
    return gst_rtsp_server_get_bound_port(server);
}

}  // namespace stream_server
