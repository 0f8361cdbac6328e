// One attempt at receiving a network camera's stream: a GStreamer pipeline
//   uridecodebin (the URI; whatever demuxer and decoder fit, hardware ones included)
//     -> videoconvert -> videoscale -> YUY2 at the size that fits 640 x 480 with the aspect kept
//     -> appsink (one buffer, the oldest dropped: always the newest picture)
// Built and torn down by one thread (the network camera's stream thread); GStreamer's own
// threads only report through the bus and the appsink. Tearing down is bounded: every source is
// set up with short network time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "camera/letterbox.h"
#include "camera/stream_uri.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstBin GstBin;

namespace netcam {

struct StreamFailure {
    std::string reason;      // for the line; may quote the URI and the camera's words: redact, one_line
    bool permanent = false;  // not a video, not found, refused credentials: retrying will not help
};

// What the stream turned out to be once its decoder was found.
struct StreamShape {
    int width = 0, height = 0;  // decoded picture
    int fps_n = 0, fps_d = 1;   // 0 when the stream does not say
    Placement placement;        // where it goes in the capture frame
};

// Starts GStreamer once per process; the failure when it cannot start.
std::optional<StreamFailure> start_gstreamer();

class StreamPipeline {
public:
    // Builds the pipeline and sets it playing; a failure to do so shows in problem().
    explicit StreamPipeline(const StreamUri& uri);
    // Stops and releases everything the attempt opened.
    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    // The error or end that ends this attempt, once one was posted (collecting the errors posted
    // with it for up to 100 ms, to report the most telling one).
    std::optional<StreamFailure> problem();
    // Waits up to `wait` for the next picture and writes it, letterboxed, into `frame`
    // (kFrameBytes). False when none came.
    bool next_picture(std::chrono::milliseconds wait, std::span<uint8_t> frame);
    // Known once the first picture has arrived.
    StreamShape shape() const;

private:
    static void on_pad_added(GstElement* decoder, GstPad* pad, void* self);
    static void on_no_more_pads(GstElement* decoder, void* self);
    static void on_source_setup(GstElement* decoder, GstElement* source, void* self);
    static void on_element_added(GstBin* pipeline, GstBin* bin, GstElement* element, void* unused);
    void link_decoded_pad(GstPad* pad);

    const StreamUri uri_;
    GstElement* pipeline_ = nullptr;
    GstElement* decoder_ = nullptr;
    GstElement* convert_ = nullptr;
    GstElement* filter_ = nullptr;
    GstElement* sink_ = nullptr;
    std::optional<StreamFailure> build_failure_;

    // Guards the three below, which GStreamer's streaming threads write in the callbacks and the
    // stream thread reads. The constructor and destructor also pass through it, so that the
    // callbacks see the finished members and the destructor their last writes.
    mutable std::mutex mutex_;
    StreamShape shape_;
    bool video_linked_ = false;
    bool pads_complete_ = false;
    // Whether the source element has passed on any data: a type that cannot be found in nothing
    // at all means the server was not reached, not that it sends something other than video.
    std::atomic<bool> source_gave_data_{false};
};

}  // namespace netcam
