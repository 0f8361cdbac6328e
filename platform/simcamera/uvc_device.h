// A simulated UVC camera node: the V4L2 capture requests with imported DMA-buf buffers, and a
// producer thread that fills the oldest queued buffer thirty times a second.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/mmngr/mmngr_registry.h"
#include "platform/simcamera/frame_source.h"
#include "platform/simcore/sim_device.h"

namespace sim {

struct UvcOptions {
    int index = 0;                        // N of /dev/videoN
    std::optional<uint64_t> stall_after;  // deliver this many frames, then nothing
    bool refuse_frame_rate = false;
};

class UvcCamera final : public SimDevice {
public:
    UvcCamera(UvcOptions options, std::unique_ptr<FrameSource> source);
    ~UvcCamera() override;

    int ioctl(unsigned long request, void* arg) override;
    void shutdown() override;

    static constexpr uint32_t kMaxBuffers = 32;
    static constexpr std::chrono::nanoseconds kFrameInterval{1'000'000'000 / 30};

private:
    enum class State { dequeued, queued, filling, done };
    struct Slot {
        State state = State::dequeued;
        int dmabuf_fd = 0;                           // as the application queued it
        std::shared_ptr<mmngr_sim::Mapping> memory;  // kept alive while the driver holds it
        uint32_t sequence = 0;
        timeval timestamp{};
    };

    int query_capabilities(v4l2_capability& caps) const;
    int set_format(v4l2_format& format);
    int set_frame_rate(v4l2_streamparm& parm) const;
    int request_buffers(v4l2_requestbuffers& request);
    int query_buffer(v4l2_buffer& buffer);
    int queue_buffer(v4l2_buffer& buffer);
    int dequeue_buffer(v4l2_buffer& buffer);
    int stream_on(const int* type);
    int stream_off(const int* type);
    void stop_producer();
    void produce();
    void describe(uint32_t index, v4l2_buffer& buffer) const;  // call with lock_ held

    const UvcOptions options_;
    const std::unique_ptr<FrameSource> source_;  // used by the producer thread only

    // Serialises starting and stopping the producer thread; taken before lock_, never inside it.
    std::mutex control_;
    std::thread producer_;  // guarded by control_

    // Guards every field below; wake_ signals new done buffers, queued buffers and stop requests.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool streaming_ = false;
    bool stop_ = false;
    std::vector<Slot> slots_;
    std::deque<uint32_t> queued_;  // indices in the order they were queued
    std::deque<uint32_t> done_;    // indices in the order they were filled
    uint64_t delivered_ = 0;
};

// A node whose driver is not a UVC camera: it answers the capability query and nothing else.
class OtherDevice final : public SimDevice {
public:
    int ioctl(unsigned long request, void* arg) override;
};

}  // namespace sim
