// A network camera (USE_CAM_URL) as the source of the capture buffers: one stream thread runs
// the GStreamer pipeline, writes the newest picture, letterboxed to 640 x 480 YUYV, into one of
// the three capture buffers and hands it to the capture thread; it reconnects, with a growing
// pause (0.5 s up to 1.5 s), whenever the stream fails, ends or sends nothing for 2 s. While the
// stream is down it hands over plain grey frames, five a second, so the pictures go on and the
// detector sees no stale objects.
//
// Lines (standard output; the address's secrets never shown, the camera's own words escaped onto
// one line, see stream_uri.h and text/outside_text.h): the URI at start, then one per change of
// state: "cannot connect: ...; retrying" (first attempt failed), "receiving WxH at N fps",
// "stream lost: ...; reconnecting". A failure that retrying cannot cure on the very first attempt
// ends start() instead ("[ERROR] Network Camera: ...").
//
// Threads: start, stop and the destructor on the owner's thread (the application's main thread);
// next_frame and give_back on the capture thread; the stream thread is private.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "camera/frame_slots.h"
#include "camera/stream_uri.h"

namespace netcam {

class NetworkSource {
public:
    // `buffers` are the capture buffers (kFrameBytes each); they must outlive stop().
    NetworkSource(StreamUri uri, const std::array<uint8_t*, FrameSlots::kCount>& buffers);
    // Stops the stream thread (see stop).
    ~NetworkSource();
    NetworkSource(const NetworkSource&) = delete;
    NetworkSource& operator=(const NetworkSource&) = delete;

    // Starts the stream thread and waits for the first attempt's outcome (at most the attempt
    // time-out, 5 s): 0 when pictures arrive or the source keeps retrying, -1 (line printed, thread
    // stopped) when the stream cannot be used at all: not a video, not found, access refused, or
    // GStreamer missing.
    int start();
    // Capture thread: waits for a frame newer than the last one (a picture, or a grey frame while
    // the stream is down) and hands over its buffer index and sequence number; index -1 once
    // stopped.
    FrameSlots::Frame next_frame();
    // Capture thread: the buffer is the stream thread's again. False when it was not handed out.
    bool give_back(int index);
    // Ends the stream thread and wakes a waiting next_frame; bounded (well under 2 s) whatever the
    // stream is doing. Idempotent.
    void stop();

private:
    enum class Outcome { pending, usable, unusable };

    void run();
    void say(const std::string& line) const;
    void settle(Outcome outcome);
    void publish_grey();
    bool wait_for_stop(std::chrono::steady_clock::duration span);

    const StreamUri uri_;
    const std::array<uint8_t*, FrameSlots::kCount> buffers_;
    FrameSlots slots_;

    std::mutex mutex_;  // guards stopping_ and outcome_
    std::condition_variable changed_;
    bool stopping_ = false;
    Outcome outcome_ = Outcome::pending;
    std::thread thread_;
};

}  // namespace netcam
