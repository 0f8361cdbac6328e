#include "rtsp/picture_feed.h"

#include <chrono>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr GstClockTime kLeastStep = GST_MSECOND;  // between two pictures' timestamps

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Mapped for writing while it lives.
class WriteMap {
public:
    explicit WriteMap(GstBuffer* buffer) : buffer_(buffer) { ok_ = gst_buffer_map(buffer, &map_, GST_MAP_WRITE); }
    ~WriteMap() {
        if (ok_) gst_buffer_unmap(buffer_, &map_);
    }
    WriteMap(const WriteMap&) = delete;
    WriteMap& operator=(const WriteMap&) = delete;
    bool ok() const { return ok_; }
    std::uint8_t* data() const { return map_.data; }

private:
    GstBuffer* buffer_;
    GstMapInfo map_{};
    bool ok_ = false;
};

}  // namespace

PictureFeed::PictureFeed(int width, int height) : width_(width), height_(height) {}

void PictureFeed::make_pool() {
    pool_ = gst_buffer_pool_new();
    GstStructure* const config = gst_buffer_pool_get_config(pool_);
    // I420: the full-size luma plane and two quarter-size chroma planes. No upper bound: buffers
    // the encoder still holds never make the image thread wait; freed ones are reused.
    gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(width_ * height_ * 3 / 2), 2, 0);
    gst_buffer_pool_set_config(pool_, config);
    gst_buffer_pool_set_active(pool_, TRUE);
}

PictureFeed::~PictureFeed() {
    {
        const std::lock_guard lock(mutex_);
        if (source_) gst_object_unref(source_);
        if (pending_) gst_buffer_unref(pending_);
        if (last_) gst_buffer_unref(last_);
    }
    if (pool_) {
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
    }
}

std::string PictureFeed::caps() const {
    // BT.601 limited range: the matrix OpenCV's I420 conversion uses, announced so that players
    // turn it back into the picture's own colours. The camera's nominal 30 pictures a second go
    // into the stream's headers (the encoder's rate control and players' set-up use them; the
    // timestamps say when each picture was taken): without them a player measures the rate from
    // 20 pictures first, which takes 20 s while the camera stalls.
    return "video/x-raw,format=I420,width=" + std::to_string(width_) + ",height=" + std::to_string(height_) +
           ",framerate=30/1,pixel-aspect-ratio=1/1,colorimetry=bt601";
}

template <typename Fill>
GstBuffer* PictureFeed::filled(Fill fill) const {
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK) return nullptr;
    {
        const WriteMap map(buffer);
        if (map.ok()) {
            fill(map.data());
            return buffer;
        }
    }
    gst_buffer_unref(buffer);
    return nullptr;
}

GstBuffer* PictureFeed::convert(const std::uint8_t* bgra, std::size_t stride) const {
    return filled([&](std::uint8_t* planes) {
        const cv::Mat picture(height_, width_, CV_8UC4, const_cast<std::uint8_t*>(bgra), stride);
        cv::Mat i420(height_ * 3 / 2, width_, CV_8UC1, planes);
        cv::cvtColor(picture, i420, cv::COLOR_BGRA2YUV_I420);
    });
}

GstBuffer* PictureFeed::black() const {
    return filled([&](std::uint8_t* planes) {
        const std::size_t luma = std::size_t(width_) * std::size_t(height_);
        std::memset(planes, 16, luma);
        std::memset(planes + luma, 128, luma / 2);
    });
}

void PictureFeed::offer(const std::uint8_t* bgra, int width, int height, std::size_t stride, std::int64_t capture_ns) {
    // Acquire: the pool made before the first attach is seen whole.
    if (!attached_.load(std::memory_order_acquire) || width != width_ || height != height_) return;
    GstBuffer* const buffer = convert(bgra, stride);  // outside the lock: the source never waits for it
    if (buffer == nullptr) return;
    const std::lock_guard lock(mutex_);
    if (source_ == nullptr) {
        gst_buffer_unref(buffer);
        return;
    }
    if (waiting_) {
        push_locked(buffer, capture_ns);
        ++counts_.sent;
        return;
    }
    if (pending_) {
        gst_buffer_unref(pending_);
        ++counts_.skipped;
    }
    pending_ = buffer;
    pending_capture_ns_ = capture_ns;
}

void PictureFeed::on_need_data(GstAppSrc* source, guint, gpointer self) {
    auto* const feed = static_cast<PictureFeed*>(self);
    const std::lock_guard lock(feed->mutex_);
    if (source != feed->source_) return;
    if (feed->pending_) {
        GstBuffer* const buffer = feed->pending_;
        feed->pending_ = nullptr;
        feed->push_locked(buffer, feed->pending_capture_ns_);
        ++feed->counts_.sent;
    } else {
        feed->waiting_ = true;
    }
}

void PictureFeed::push_locked(GstBuffer* buffer, std::int64_t capture_ns) {
    // The capture time as the pipeline's running time: the stream plays at the camera's pace
    // whatever the encoder's own timing.
    GstClockTime pts = 0;
    if (GstClock* const clock = gst_element_get_clock(GST_ELEMENT(source_))) {
        const std::int64_t now = monotonic_ns();
        const std::int64_t running = capture_ns - now + std::int64_t(gst_clock_get_time(clock)) -
                                     std::int64_t(gst_element_get_base_time(GST_ELEMENT(source_)));
        gst_object_unref(clock);
        pts = running > 0 ? GstClockTime(running) : 0;
    }
    if (GST_CLOCK_TIME_IS_VALID(last_pts_) && pts < last_pts_ + kLeastStep) pts = last_pts_ + kLeastStep;
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    last_pts_ = pts;
    if (last_) gst_buffer_unref(last_);
    last_ = gst_buffer_ref(buffer);
    waiting_ = false;
    last_push_ns_ = monotonic_ns();
    gst_app_src_push_buffer(source_, buffer);  // takes the buffer; a flushing source drops it
}

void PictureFeed::attach(GstAppSrc* source) {
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = on_need_data;
    gst_app_src_set_callbacks(source, &callbacks, this, nullptr);
    const std::lock_guard lock(mutex_);
    if (!pool_) make_pool();  // GStreamer is initialised by now
    if (source_) gst_object_unref(source_);
    source_ = GST_APP_SRC(gst_object_ref(source));
    if (pending_) gst_buffer_unref(pending_);
    pending_ = nullptr;
    waiting_ = false;
    last_pts_ = GST_CLOCK_TIME_NONE;
    last_push_ns_ = monotonic_ns();
    attached_.store(true, std::memory_order_release);
}

void PictureFeed::detach(GstAppSrc* source) {
    const std::lock_guard lock(mutex_);
    if (source != source_) return;
    gst_object_unref(source_);
    source_ = nullptr;
    if (pending_) gst_buffer_unref(pending_);
    pending_ = nullptr;
    waiting_ = false;
    attached_.store(false, std::memory_order_relaxed);
}

void PictureFeed::keep_alive() {
    const std::lock_guard lock(mutex_);
    if (source_ == nullptr || !waiting_) return;
    const std::int64_t now = monotonic_ns();
    if (now - last_push_ns_ < kRepeatAfterNs) return;
    // A new timestamp on the same pixels: the copy shares the picture's memory.
    GstBuffer* const buffer = last_ ? gst_buffer_copy(last_) : black();
    if (buffer == nullptr) return;
    push_locked(buffer, now);
    ++counts_.repeated;
}

PictureFeed::Counts PictureFeed::counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
}
