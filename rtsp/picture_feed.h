#pragma once
// The newest annotated picture for the RTSP encoder: one slot that the image thread overwrites and
// the encoder's source (an appsrc) takes from when it needs data, never a queue. While no source
// is attached (nobody watches) a picture costs nothing: no copy, no conversion.
//
// Threads: offer on the image thread; attach and detach on the server's or a media's thread;
// keep_alive on a thread of its own; the source's need-data callback on its streaming thread.
// One mutex guards the slot and the source.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class PictureFeed {
public:
    struct Counts {
        std::uint64_t sent = 0;      // new pictures handed to the source
        std::uint64_t skipped = 0;   // offered while watched, replaced by a newer one before taken
        std::uint64_t repeated = 0;  // the last picture again while no new one came
    };

    // Pictures of `width` x `height` (even numbers), the size the source's caps announce.
    PictureFeed(int width, int height);
    ~PictureFeed();
    PictureFeed(const PictureFeed&) = delete;
    PictureFeed& operator=(const PictureFeed&) = delete;

    // Image thread: the finished BGRA picture (rows of `stride` bytes) whose camera frame was
    // captured at `capture_ns` (CLOCK_MONOTONIC). Converted to I420 into the slot, replacing an
    // untaken one, or handed straight to a source that is waiting. Nothing while detached or
    // when the size is not the feed's.
    void offer(const std::uint8_t* bgra, int width, int height, std::size_t stride, std::int64_t capture_ns);

    // Server thread: feed `source` from now on (a new shared media); holds a reference.
    void attach(GstAppSrc* source);
    // Server or media thread: `source`'s media is gone. Pictures are no longer copied.
    void detach(GstAppSrc* source);
    // A few times a second: a source that has waited longer than kRepeatAfterNs
    // for a new picture (the camera stalls) gets the last one again, so clients keep playing.
    void keep_alive();

    bool attached() const { return attached_.load(std::memory_order_relaxed); }
    Counts counts() const;

    // The source's caps for this feed's pictures.
    std::string caps() const;

private:
    // Five pictures a second while the camera stalls: few enough to cost little (the encoder
    // sends a repeated picture as a few bytes), enough that a player which measures the rate
    // from its first 20 pictures (ffmpeg) starts within seconds.
    static constexpr std::int64_t kRepeatAfterNs = 200'000'000;

    // The pool of I420 buffers, made with the first source (GStreamer is running then).
    void make_pool();
    static void on_need_data(GstAppSrc* source, guint length, gpointer self);
    // A buffer of the pool, written by `fill` (given its bytes); null when the pool fails.
    template <typename Fill>
    GstBuffer* filled(Fill fill) const;
    // The pool's buffer with the picture converted; null when the pool fails.
    GstBuffer* convert(const std::uint8_t* bgra, std::size_t stride) const;
    // A black picture, for a source that starts while the camera stalls.
    GstBuffer* black() const;
    // Under mutex: stamps `buffer` (owned) with the running time of `capture_ns` and pushes it.
    void push_locked(GstBuffer* buffer, std::int64_t capture_ns);

    const int width_, height_;
    GstBufferPool* pool_ = nullptr;  // made under mutex_ before attached_ is first set, then fixed
    std::atomic<bool> attached_{false};

    mutable std::mutex mutex_;
    GstAppSrc* source_ = nullptr;   // referenced while attached
    GstBuffer* pending_ = nullptr;  // newest picture not yet taken
    std::int64_t pending_capture_ns_ = 0;
    GstBuffer* last_ = nullptr;      // last picture pushed, for repeats
    bool waiting_ = false;           // the source asked for data and got none yet
    std::int64_t last_push_ns_ = 0;  // CLOCK_MONOTONIC of the last push
    GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;
    Counts counts_;
};
