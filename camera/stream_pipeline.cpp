#include "camera/stream_pipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "common/release_with.h"

namespace netcam {

namespace {

using namespace std::chrono_literals;

constexpr auto kErrorCollection = 100ms;  // errors posted together with the first one
// Source settings: a short jitter buffer (the newest picture matters, not smoothness), RTSP over
// TCP (no lost UDP packets, one connection to watch) and network time-outs well below the
// attempt time-out, so that a silent server neither holds an attempt nor its teardown for long.
constexpr const char* kRtspLatencyMs = "200";
constexpr const char* kRtspTcpTimeoutUs = "3000000";
constexpr const char* kHttpTimeoutS = "3";

using BusPtr = std::unique_ptr<GstBus, ReleaseWith<gst_object_unref>>;
using PadPtr = std::unique_ptr<GstPad, ReleaseWith<gst_object_unref>>;
using CapsPtr = std::unique_ptr<GstCaps, ReleaseWith<gst_caps_unref>>;
using SamplePtr = std::unique_ptr<GstSample, ReleaseWith<gst_sample_unref>>;
using MessagePtr = std::unique_ptr<GstMessage, ReleaseWith<gst_message_unref>>;
using ErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using TextPtr = std::unique_ptr<char, ReleaseWith<g_free>>;

void set_if_present(GstElement* element, const char* property, const char* value) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property))
        gst_util_set_object_arg(G_OBJECT(element), property, value);
}

std::string unescaped(const std::string& text) {
    const TextPtr plain(g_uri_unescape_string(text.c_str(), nullptr));
    return plain ? std::string(plain.get()) : text;
}

bool is_generic(const GError& error) {
    return error.domain == GST_STREAM_ERROR && error.code == GST_STREAM_ERROR_FAILED;
}

// The failure one error message stands for.
StreamFailure classify(const GError& error) {
    const std::string message = error.message ? error.message : "unknown error";
    if (error.domain == GST_RESOURCE_ERROR) {
        if (error.code == GST_RESOURCE_ERROR_NOT_FOUND) return {"not found (" + message + ")", true};
        if (error.code == GST_RESOURCE_ERROR_NOT_AUTHORIZED) return {"access refused (" + message + ")", true};
    }
    const bool not_video = (error.domain == GST_STREAM_ERROR && (error.code == GST_STREAM_ERROR_TYPE_NOT_FOUND ||
                                                                 error.code == GST_STREAM_ERROR_CODEC_NOT_FOUND ||
                                                                 error.code == GST_STREAM_ERROR_WRONG_TYPE)) ||
                           (error.domain == GST_CORE_ERROR && error.code == GST_CORE_ERROR_MISSING_PLUGIN);
    if (not_video) return {"not a video stream this board can decode (" + message + ")", true};
    return {message, false};
}

// The most telling of the errors: a source's own (it did not reach the stream: what follows from
// that, such as a type that cannot be found in no data, is a consequence), else the first that
// rules out retrying, else the first specific one.
StreamFailure most_telling(const std::vector<ErrorPtr>& errors, bool source_gave_data) {
    for (const auto& error : errors)
        if (error->domain == GST_RESOURCE_ERROR) return classify(*error);
    if (!source_gave_data) return {"no answer from the server", false};
    for (const auto& error : errors)
        if (StreamFailure failure = classify(*error); failure.permanent) return failure;
    for (const auto& error : errors)
        if (!is_generic(*error)) return classify(*error);
    return classify(*errors.front());
}

// Pad probe: the first buffer sets the flag in `data` (a std::atomic<bool>); then the probe goes.
GstPadProbeReturn note_data(GstPad*, GstPadProbeInfo*, void* data) {
    static_cast<std::atomic<bool>*>(data)->store(true);
    return GST_PAD_PROBE_REMOVE;
}

void keep_error(GstMessage* message, std::vector<ErrorPtr>& errors) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    if (error) errors.emplace_back(error);
}

}  // namespace

std::optional<StreamFailure> start_gstreamer() {
    static const std::optional<StreamFailure> failure = []() -> std::optional<StreamFailure> {
        GError* raw = nullptr;
        if (gst_init_check(nullptr, nullptr, &raw)) return std::nullopt;
        const ErrorPtr error(raw);
        return StreamFailure{std::string("GStreamer did not start: ") + (error ? error->message : "unknown error"),
                             true};
    }();
    return failure;
}

StreamPipeline::StreamPipeline(const StreamUri& uri) : uri_(uri) {
    const std::array<std::pair<GstElement**, const char*>, 4> parts = {
        {{&decoder_, "uridecodebin"}, {&convert_, "videoconvert"}, {&filter_, "capsfilter"}, {&sink_, "appsink"}}};
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    if (scale) gst_bin_add(GST_BIN(pipeline_), scale);
    for (const auto& [slot, factory] : parts) {
        *slot = gst_element_factory_make(factory, nullptr);
        if (*slot) gst_bin_add(GST_BIN(pipeline_), *slot);
    }
    for (const auto& [slot, factory] : parts) {
        if (!*slot) build_failure_ = StreamFailure{std::string("GStreamer element ") + factory + " is missing", true};
    }
    if (!scale) build_failure_ = StreamFailure{"GStreamer element videoscale is missing", true};
    if (build_failure_) return;

    const CapsPtr any_size(gst_caps_from_string("video/x-raw,format=YUY2,pixel-aspect-ratio=1/1"));
    g_object_set(filter_, "caps", any_size.get(), nullptr);
    // One buffer, the older dropped: the newest picture, never a queue. Synchronised to the
    // clock, so that a file plays at its own rate; a live source adds only its latency.
    g_object_set(sink_, "max-buffers", 1u, "drop", TRUE, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
    g_object_set(decoder_, "uri", uri_.text.c_str(), nullptr);
    if (!gst_element_link_many(convert_, scale, filter_, sink_, nullptr)) {
        build_failure_ = StreamFailure{"GStreamer could not link the conversion elements", true};
        return;
    }
    g_signal_connect(decoder_, "source-setup", G_CALLBACK(on_source_setup), this);
    g_signal_connect(decoder_, "pad-added", G_CALLBACK(on_pad_added), this);
    g_signal_connect(decoder_, "no-more-pads", G_CALLBACK(on_no_more_pads), this);
    g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
    { const std::lock_guard publish(mutex_); }
    // A refusal here also posts the error that explains it; problem() reports that one.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

StreamPipeline::~StreamPipeline() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    { const std::lock_guard last_writes(mutex_); }
    gst_object_unref(pipeline_);
}

void StreamPipeline::on_source_setup(GstElement*, GstElement* source, void* self) {
    auto* pipeline = static_cast<StreamPipeline*>(self);
    { const std::lock_guard members(pipeline->mutex_); }
    const StreamUri& uri = pipeline->uri_;
    GstElementFactory* factory = gst_element_get_factory(source);
    const std::string kind = factory ? GST_OBJECT_NAME(factory) : "";
    if (kind == "rtspsrc") {
        set_if_present(source, "latency", kRtspLatencyMs);
        set_if_present(source, "protocols", "tcp");
        set_if_present(source, "tcp-timeout", kRtspTcpTimeoutUs);
    } else if (kind == "souphttpsrc") {
        set_if_present(source, "timeout", kHttpTimeoutS);
    }
    // RTSP sources have no static output: their data always comes with a type, so they need no probe.
    if (const PadPtr output{gst_element_get_static_pad(source, "src")}) {
        gst_pad_add_probe(output.get(), GST_PAD_PROBE_TYPE_BUFFER, note_data, &pipeline->source_gave_data_, nullptr);
    }
    if (!uri.user.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(source), "user-id")) {
        g_object_set(source, "user-id", unescaped(uri.user).c_str(), "user-pw", unescaped(uri.password).c_str(),
                     nullptr);
    }
}

void StreamPipeline::on_element_added(GstBin*, GstBin*, GstElement* element, void*) {
    GstElementFactory* factory = gst_element_get_factory(element);
    // An MJPEG stream is one stream: said so, the demuxer's picture is decoded at once instead of
    // after the decoder's queue has filled, seconds later, waiting for further streams.
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "multipartdemux")
        set_if_present(element, "single-stream", "true");
}

void StreamPipeline::on_pad_added(GstElement*, GstPad* pad, void* self) {
    static_cast<StreamPipeline*>(self)->link_decoded_pad(pad);
}

void StreamPipeline::on_no_more_pads(GstElement*, void* self) {
    auto* pipeline = static_cast<StreamPipeline*>(self);
    const std::lock_guard lock(pipeline->mutex_);
    pipeline->pads_complete_ = true;
}

void StreamPipeline::link_decoded_pad(GstPad* pad) {
    { const std::lock_guard members(mutex_); }
    CapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
    const bool video = caps && gst_caps_get_size(caps.get()) > 0 &&
                       g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)), "video/");
    bool take = false;
    {
        const std::lock_guard lock(mutex_);
        take = video && !video_linked_;
        if (take) video_linked_ = true;
    }
    if (!take) {
        // Sound, subtitles or a second picture: consumed and dropped, so they never hold the stream.
        GstElement* drain = gst_element_factory_make("fakesink", nullptr);
        if (!drain) return;
        g_object_set(drain, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), drain);
        gst_element_sync_state_with_parent(drain);
        const PadPtr drain_pad(gst_element_get_static_pad(drain, "sink"));
        gst_pad_link(pad, drain_pad.get());
        return;
    }

    StreamShape shape;
    GstVideoInfo info;
    if (gst_video_info_from_caps(&info, caps.get())) {
        shape.width = GST_VIDEO_INFO_WIDTH(&info);
        shape.height = GST_VIDEO_INFO_HEIGHT(&info);
        shape.fps_n = GST_VIDEO_INFO_FPS_N(&info);
        shape.fps_d = GST_VIDEO_INFO_FPS_D(&info);
        shape.placement =
            fit_in_frame(shape.width, shape.height, GST_VIDEO_INFO_PAR_N(&info), GST_VIDEO_INFO_PAR_D(&info));
    }
    const CapsPtr fitted(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT,
                                             shape.placement.width, "height", G_TYPE_INT, shape.placement.height,
                                             "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    g_object_set(filter_, "caps", fitted.get(), nullptr);
    {
        const std::lock_guard lock(mutex_);
        shape_ = shape;
    }
    const PadPtr convert_pad(gst_element_get_static_pad(convert_, "sink"));
    gst_pad_link(pad, convert_pad.get());
}

StreamShape StreamPipeline::shape() const {
    const std::lock_guard lock(mutex_);
    return shape_;
}

std::optional<StreamFailure> StreamPipeline::problem() {
    if (build_failure_) return build_failure_;
    const BusPtr bus(gst_element_get_bus(pipeline_));
    std::vector<ErrorPtr> errors;
    bool ended = false;
    // Every message is taken off the bus, so that none piles up over a long stream.
    while (const MessagePtr message{gst_bus_pop(bus.get())}) {
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) keep_error(message.get(), errors);
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) ended = true;
    }
    if (!errors.empty()) {
        const auto wait = GstClockTime(std::chrono::nanoseconds(kErrorCollection).count());
        while (const MessagePtr message{gst_bus_timed_pop_filtered(bus.get(), wait, GST_MESSAGE_ERROR)})
            keep_error(message.get(), errors);
        return most_telling(errors, source_gave_data_.load());
    }
    if (ended) return StreamFailure{"the stream ended", false};
    const std::lock_guard lock(mutex_);
    if (pads_complete_ && !video_linked_) return StreamFailure{"no video in the stream", true};
    return std::nullopt;
}

bool StreamPipeline::next_picture(std::chrono::milliseconds wait, std::span<uint8_t> frame) {
    if (build_failure_ || frame.size() < kFrameBytes) return false;
    const auto timeout = GstClockTime(std::chrono::nanoseconds(wait).count());
    const SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout));
    if (!sample) return false;
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return false;
    const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
    if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_YUY2 || width > kFrameWidth || height > kFrameHeight ||
        width % 2 != 0)
        return false;
    GstVideoFrame picture;
    if (!gst_video_frame_map(&picture, &info, buffer, GST_MAP_READ)) return false;
    const Placement placement = centred(width, height);
    place_picture(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&picture, 0)),
                  GST_VIDEO_FRAME_PLANE_STRIDE(&picture, 0), placement, frame);
    gst_video_frame_unmap(&picture);
    return true;
}

}  // namespace netcam
