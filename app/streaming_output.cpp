// app_visicam's output: each finished picture as JPEG and the frame's detections as JSON, served
// to browsers by the WebSocket server, which also serves the viewer page; with VISICAM_RTSP_PORT
// the pictures also as H.264 over RTSP.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/config.h"
#include "app/events_output.h"
#include "app/events_routes.h"
#include "app/presentation.h"
#include "app/presentation_format.h"
#include "image/box_color.h"
#include "app/program_output.h"
#include "image/jpeg_encoder.h"
#include "mqtt/mqtt_publisher.h"
#include "postproc/output_decode.h"
#include "rtsp/rtsp_settings.h"
#ifdef VISICAM_HAS_RTSP
#include "rtsp/rtsp_server.h"
#endif
#include "stats/http_routes.h"
#include "stats/render.h"
#include "stream/server_settings.h"
#include "stream/ws_server.h"
#include "text/outside_text.h"
#include "viewer/viewer_page.h"

// The WebSocket server: started and stopped by main, fed by the image thread.
WSServer g_ws;

namespace {

bool server_started = false;  // written by main while no worker thread runs
// MQTT events when VISICAM_MQTT names a broker: started and stopped by main, fed by the inference
// thread (publish_detections never blocks).
std::unique_ptr<MqttPublisher> mqtt;
// Tracks and events: made by start_output before the server starts, fed by the inference thread,
// finished by stop_output after the joins.
std::unique_ptr<EventsOutput> tracks_and_events;
bool overlay_tracks = false;  // VISICAM_OVERLAY=tracks; written by start_output before the workers
#ifdef VISICAM_HAS_RTSP
// The RTSP re-stream: started by start_output, fed by the image thread, stopped by stop_output.
std::unique_ptr<RtspServer> rtsp;
#endif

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
#ifdef VISICAM_HAS_RTSP
    if (rtsp) rtsp->offer(picture.pixels, picture.width, picture.height, std::size_t(picture.width) * 4, captured);
#endif
    const std::string json = detections_json(copy_detections(), pre_time.load(), ai_time.load(), post_time.load());
    g_ws.setJSON(json);
    pipeline_stats.json_published(json.size());
}

// The zones' counts with label names, for the statistics.
std::vector<stats::ZoneFigures> zone_figures(const std::shared_ptr<const std::vector<zones::ZoneCount>>& occupancy) {
    std::vector<stats::ZoneFigures> figures;
    if (!occupancy) return figures;
    for (const zones::ZoneCount& zone : *occupancy) {
        stats::ZoneFigures& f = figures.emplace_back();
        f.zone = zone.zone;
        f.all = static_cast<std::uint64_t>(zone.all);
        for (const zones::ZoneCount::Label& l : zone.labels) {
            const auto id = static_cast<std::size_t>(l.label);
            f.labels.emplace_back(id < label_file_map.size() ? label_file_map[id] : std::to_string(l.label),
                                  static_cast<std::uint64_t>(l.count));
        }
    }
    return figures;
}

// Tracks and events to the server, and to MQTT when it is on (mqtt is set by now and stays
// until stop_output has finished them).
void start_events(const events::EventSettings& settings) {
    EventSinks sinks;
    if (MqttPublisher* const publisher = mqtt.get()) {
        sinks.event = [publisher](const std::string& text) { publisher->publish_event(text); };
        sinks.snapshot = [publisher](const std::string& label, const std::vector<unsigned char>& jpeg) {
            publisher->publish_snapshot(label, jpeg);
        };
    }
    sinks.tracks = [](const std::string& text) { g_ws.setTracks(text); };
    tracks_and_events =
        std::make_unique<EventsOutput>(settings, camera_name_from_environment(), label_file_map, std::move(sinks));
    serve_events(g_ws, tracks_and_events->store());
    const EventsOutput* const output = tracks_and_events.get();
    pipeline_stats.set_event_source([output] {
        return stats::EventFigures{output->in_view(),
                                   output->started(),
                                   output->ended(),
                                   output->store().bytes(),
                                   output->store().snapshot_failures(),
                                   zone_figures(output->occupancy())};
    });
}

// The picture's size, as compose_picture makes it.
PictureSize picture_size = PictureSize::canvas_1920x1080;

// Starts the RTSP re-stream when VISICAM_RTSP_PORT asks for it; false, with the cause printed,
// when it cannot start.
bool start_rtsp(const RtspSettingsResult& settings) {
    const auto* const wanted = std::get_if<RtspSettings>(&settings);
    if (wanted == nullptr) return true;
#ifdef VISICAM_HAS_RTSP
    const bool canvas = picture_size == PictureSize::canvas_1920x1080;
    rtsp = std::make_unique<RtspServer>(canvas ? 1920 : 640, canvas ? 1080 : 480);
    std::string problem;
    if (!rtsp->start(*wanted, &problem)) {
        std::fprintf(stderr, "[ERROR] Failed to start the RTSP server on port %d: %s\n", wanted->port,
                     outside_text::one_line(problem).c_str());
        rtsp.reset();
        return false;
    }
    std::printf("RTSP ready: %s\n", rtsp->address("<board_ip>").c_str());
    std::fflush(stdout);
    // Without a host: the viewer puts in the one it reached the board by.
    const RtspServer* const server = rtsp.get();
    pipeline_stats.set_extra_output("rtsp", rtsp->address(""), [server] {
        const RtspFigures f = server->figures();
        return stats::ExtraOutputFigures{f.clients, f.pictures_sent, f.skipped, f.encoder_frames};
    });
    return true;
#else
    std::fprintf(stderr,
                 "[ERROR] VISICAM_RTSP_PORT: this build has no RTSP server (GStreamer's RTSP server library "
                 "was not installed)\n");
    return false;
#endif
}

}  // namespace

CameraChoice camera_choice() {
    return CameraChoice::by_use_cam_index;
}

void prepare_output() {
    std::string problems;
    picture_size = parse_picture_size(std::getenv("VISICAM_PICTURE"), &problems);
    set_picture_size(picture_size);
    std::fputs(problems.c_str(), stderr);
}

bool start_output() {
    const int port = websocket_port();
    const auto event_settings = events::event_settings(std::getenv);
    std::string bad_overlay;
    const std::optional<bool> overlay = overlay_tracks_setting(std::getenv("VISICAM_OVERLAY"), &bad_overlay);
    const RtspSettingsResult rtsp_settings = rtsp_settings_from(std::getenv, port, camera_name_from_environment());
    const std::string* bad = overlay ? std::get_if<std::string>(&event_settings) : &bad_overlay;
    if (bad == nullptr) bad = std::get_if<std::string>(&rtsp_settings);
    if (bad != nullptr) {
        std::fprintf(stderr, "[ERROR] %s\n", outside_text::one_line(*bad).c_str());
        return false;
    }
    overlay_tracks = *overlay;
    g_ws.setPage(std::string(viewer_page()));
    stats::serve_stats(g_ws, pipeline_stats);
    std::string problem, notices;
    std::optional<WSServerOptions> server_options = server_options_from(std::getenv, &problem, &notices);
    std::fputs(notices.c_str(), stderr);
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
    start_events(std::get<events::EventSettings>(event_settings));
    std::printf("WebSocket ready: ws://<board_ip>:%d  (protocols: mjpeg, json)\n", port);
    std::fflush(stdout);
    return start_rtsp(rtsp_settings);
}

void stop_output() {
    // The server's routes read the store; the store's worker publishes over MQTT.
    if (server_started) g_ws.stop();
    server_started = false;
#ifdef VISICAM_HAS_RTSP
    // MQTT's statistics still read the figures until it stops.
    if (rtsp) pipeline_stats.set_extra_output("rtsp", "", nullptr);
    rtsp.reset();  // closes its clients and ends its thread
#endif
    pipeline_stats.set_event_source(nullptr);
    tracks_and_events.reset();  // ends the open events and writes what is queued
    if (mqtt) mqtt->stop();
    mqtt.reset();
}

void reload_output() {
    std::puts("[STREAM] reloading the TLS and login files");
    std::fflush(stdout);
    if (server_started) g_ws.requestReload();
#ifdef VISICAM_HAS_RTSP
    if (rtsp) rtsp->reload();  // the key-hit thread is joined before stop_output resets it
#endif
}

std::optional<WorkerThread> output_thread() {
    return std::nullopt;
}

void publish_detections() {
    if (!mqtt && !tracks_and_events) return;
    const std::vector<detection> detections = copy_detections();
    if (tracks_and_events) {
        // The frame is still in the accelerator input buffer (inference_start is cleared after this).
        const YuyvFrame frame{static_cast<const unsigned char*>(capture->tarvoai_buf->virt_addr), capture->w,
                              capture->h};
        // The configuration this frame was decoded with (the inference thread's own at_decode).
        tracks_and_events->frame_decoded(detections, inference_capture_ns.load(std::memory_order_relaxed),
                                         inference_frame_sequence.load(std::memory_order_relaxed), frame,
                                         camera_config.current());
    }
    if (mqtt) {
        mqtt->publish_detections(detections_json(detections, pre_time.load(), ai_time.load(), post_time.load()),
                                 detections, tracks_and_events ? tracks_and_events->occupancy() : nullptr);
    }
}

bool draw_output_boxes() {
    if (!overlay_tracks || !tracks_and_events) return false;
    // Each track where it is at this picture's own capture time, not where inference last saw it.
    for (const DrawnTrack& t : tracks_and_events->tracks_at(image_capture_ns.load(std::memory_order_relaxed))) {
        const float w = t.box[2] - t.box[0], h = t.box[3] - t.box[1];
        const std::string text = box_label(t.label, t.score);
        img.draw_rect(static_cast<int>(t.box[0] + w / 2), static_cast<int>(t.box[1] + h / 2), static_cast<int>(w),
                      static_cast<int>(h), text.c_str(),
                      box_color[static_cast<std::size_t>(t.class_id) % box_color.size()]);
    }
    return true;
}

void publish_finished_picture() {
    publish_picture();
    img_obj_ready.store(false, std::memory_order_release);
}

bool next_image_buffer_free() {
    return true;
}
