// app_visicam's output: each finished picture as JPEG and the frame's detections as JSON, served
// to browsers by the WebSocket server, which also serves the viewer page.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/config.h"
#include "app/presentation.h"
#include "app/presentation_format.h"
#include "app/program_output.h"
#include "image/jpeg_encoder.h"
#include "mqtt/mqtt_publisher.h"
#include "postproc/output_decode.h"
#include "stats/http_routes.h"
#include "stats/render.h"
#include "stream/server_settings.h"
#include "stream/ws_server.h"
#include "viewer/viewer_page.h"

// The WebSocket server: started and stopped by main, fed by the image thread.
WSServer g_ws;

namespace {

bool server_started = false;  // written by main while no worker thread runs
// MQTT events when VISICAM_MQTT names a broker: started and stopped by main, fed by the inference
// thread (publish_detections never blocks).
std::unique_ptr<MqttPublisher> mqtt;

// The finished picture as JPEG and the detections as JSON, handed to g_ws.
void publish_picture() {
    // The image thread's encoder, reused so that encoding allocates nothing new.
    thread_local JpegEncoder encoder(80);

    const int64_t captured = image_capture_ns.load(std::memory_order_relaxed);
    const int64_t encode_start = stats::now_ns();
    const FinishedPicture picture = finished_picture();
    const std::vector<unsigned char>& jpeg =
        encoder.encode_bgra(picture.pixels, picture.width, picture.height, std::size_t(picture.width) * 4);
    pipeline_stats.stage_time_ns(stats::Timing::encode, stats::now_ns() - encode_start);
    g_ws.setFrame(jpeg, captured);
    pipeline_stats.picture_published(captured, jpeg.size());
    const std::string json = detections_json(copy_detections(), pre_time.load(), ai_time.load(), post_time.load());
    g_ws.setJSON(json);
    pipeline_stats.json_published(json.size());
}

}  // namespace

CameraChoice camera_choice() {
    return CameraChoice::by_use_cam_index;
}

void prepare_output() {
    std::string problems;
    set_picture_size(parse_picture_size(std::getenv("VISICAM_PICTURE"), &problems));
    std::fputs(problems.c_str(), stderr);
}

bool start_output() {
    const int port = websocket_port();
    g_ws.setPage(std::string(viewer_page()));
    stats::serve_stats(g_ws, pipeline_stats);
    std::string problem;
    std::optional<WSServerOptions> server_options = server_options_from(std::getenv, &problem);
    // Service managers and load balancers ask for health without credentials.
    if (server_options) server_options->open_paths = {stats::kHealthPath};
    if (!server_options || !g_ws.start(port, *server_options, &problem)) {
        std::fprintf(stderr, "[ERROR] Failed to start WebSocket server on port %d%s%s\n", port,
                     problem.empty() ? "" : ": ", problem.c_str());
        return false;
    }
    server_started = true;
    MqttPublisherOptions options;
    options.stats = [] { return stats::render_json(pipeline_stats.snapshot()); };
    mqtt = start_mqtt_from_environment(label_file_map, std::move(options));
    std::printf("WebSocket ready: ws://<board_ip>:%d  (protocols: mjpeg, json)\n", port);
    std::fflush(stdout);
    return true;
}

void stop_output() {
    if (mqtt) mqtt->stop();
    mqtt.reset();
    if (server_started) g_ws.stop();
    server_started = false;
}

void reload_output() {
    std::puts("[STREAM] reloading the TLS and login files");
    std::fflush(stdout);
    if (server_started) g_ws.requestReload();
}

std::optional<WorkerThread> output_thread() {
    return std::nullopt;
}

void publish_detections() {
    if (!mqtt) return;
    const std::vector<detection> detections = copy_detections();
    mqtt->publish_detections(detections_json(detections, pre_time.load(), ai_time.load(), post_time.load()),
                             detections);
}

void publish_finished_picture() {
    publish_picture();
    img_obj_ready.store(false, std::memory_order_release);
}

bool next_image_buffer_free() {
    return true;
}
