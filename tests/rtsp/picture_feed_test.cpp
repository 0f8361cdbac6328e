// The picture slot between the image thread and the encoder's source, with a real source: an
// appsrc whose pipeline takes pictures as fast as it can (fakesink), while a thread offers them.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtsp/picture_feed.h"

// Under AddressSanitizer: GLib's library constructor keeps one block for the life of the process,
// which the leak check reports. Unwinding allocations fully (GLib has no frame pointers) puts the
// loader's constructor call on that block's stack, so the suppression names it alone and every
// other leak is still reported. Without a sanitizer nothing reads these.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dl_init\n";
}

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 64, kHeight = 48;

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A BGRA picture whose every pixel is grey level `level`.
std::vector<std::uint8_t> picture(std::uint8_t level) {
    std::vector<std::uint8_t> pixels(std::size_t(kWidth) * kHeight * 4, level);
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return pixels;
}

// appsrc ! fakesink, playing; what reaches the sink is recorded.
class SourcePipeline {
public:
    explicit SourcePipeline(const PictureFeed& feed) {
        gst_init(nullptr, nullptr);
        const std::string line = "appsrc name=pictures is-live=true format=time caps=" + feed.caps() +
                                 " ! fakesink name=sink signal-handoffs=true sync=false";
        pipeline = gst_parse_launch(line.c_str(), nullptr);
        source = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "pictures"));
        GstElement* const sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), this);
        gst_object_unref(sink);
    }
    ~SourcePipeline() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(source);
        gst_object_unref(pipeline);
    }
    void play() { gst_element_set_state(pipeline, GST_STATE_PLAYING); }

    struct Received {
        GstClockTime pts;
        std::uint8_t luma;  // the picture's first luma byte
    };
    std::vector<Received> received() const {
        const std::lock_guard lock(mutex);
        return seen;
    }

    GstElement* pipeline = nullptr;
    GstAppSrc* source = nullptr;

private:
    // The buffer came through the source's queue, which GLib locks with futexes ThreadSanitizer
    // does not see: it is read through GStreamer's own copies (uninstrumented, see
    // tools/stream_server/tsan_options.cpp), so that only this test's own accesses are checked.
    static void on_handoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
        auto* const pipeline = static_cast<SourcePipeline*>(self);
        GstBuffer* const copy = gst_buffer_copy(buffer);
        std::uint8_t luma = 0;
        gst_buffer_extract(copy, 0, &luma, 1);
        const std::lock_guard lock(pipeline->mutex);
        pipeline->seen.push_back({GST_BUFFER_PTS(copy), luma});
        gst_buffer_unref(copy);
    }
    mutable std::mutex mutex;
    std::vector<Received> seen;
};

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(PictureFeed, NothingIsTakenWhileNoSourceIsAttached) {
    PictureFeed feed(kWidth, kHeight);
    const auto pixels = picture(100);
    for (int i = 0; i < 5; ++i) feed.offer(pixels.data(), kWidth, kHeight, kWidth * 4, monotonic_ns());
    const PictureFeed::Counts counts = feed.counts();
    EXPECT_FALSE(feed.attached());
    EXPECT_EQ(counts.sent + counts.skipped + counts.repeated, 0u);
}

TEST(PictureFeed, EveryPictureIsSentOrSkippedTheNewestLastAndTheLastRepeatedWhileNoneComes) {
    PictureFeed feed(kWidth, kHeight);
    SourcePipeline pipeline(feed);
    feed.attach(pipeline.source);
    pipeline.play();
    constexpr int kOffered = 200;
    constexpr std::uint8_t kNewest = 250;  // brighter than every earlier picture (20..219)
    std::thread image_thread([&] {
        for (int i = 0; i < kOffered; ++i) {
            const auto pixels = picture(i + 1 == kOffered ? kNewest : static_cast<std::uint8_t>(20 + i % 200));
            feed.offer(pixels.data(), kWidth, kHeight, kWidth * 4, monotonic_ns());
            if (i % 16 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    image_thread.join();
    // The source takes the last one as soon as it asks again.
    ASSERT_TRUE(wait_until([&] {
        const PictureFeed::Counts counts = feed.counts();
        return counts.sent + counts.skipped == kOffered && pipeline.received().size() == counts.sent;
    })) << feed.counts().sent
        << " sent, " << feed.counts().skipped << " skipped";
    // A picture of another size is not the feed's: nothing changes.
    const std::vector<std::uint8_t> small(16 * 16 * 4, 7);
    feed.offer(small.data(), 16, 16, 16 * 4, monotonic_ns());

    const PictureFeed::Counts counts = feed.counts();
    EXPECT_EQ(counts.sent + counts.skipped, std::uint64_t(kOffered));
    EXPECT_EQ(counts.repeated, 0u);
    auto received = pipeline.received();
    ASSERT_EQ(received.size(), counts.sent);
    for (std::size_t i = 1; i < received.size(); ++i) EXPECT_GT(received[i].pts, received[i - 1].pts) << i;
    for (std::size_t i = 0; i + 1 < received.size(); ++i) EXPECT_LT(received[i].luma, received.back().luma) << i;

    // No new picture for longer than the repeat interval: the newest again, with a later time.
    std::this_thread::sleep_for(300ms);
    feed.keep_alive();
    ASSERT_TRUE(wait_until([&] { return pipeline.received().size() == received.size() + 1; }));
    EXPECT_EQ(feed.counts().repeated, 1u);
    const auto repeated = pipeline.received().back();
    EXPECT_EQ(repeated.luma, received.back().luma);
    EXPECT_GT(repeated.pts, received.back().pts);

    // Detached (the media went): pictures are neither converted nor counted.
    feed.detach(pipeline.source);
    EXPECT_FALSE(feed.attached());
    const auto pixels = picture(90);
    feed.offer(pixels.data(), kWidth, kHeight, kWidth * 4, monotonic_ns());
    EXPECT_EQ(feed.counts().sent + feed.counts().skipped, std::uint64_t(kOffered));
}

}  // namespace
