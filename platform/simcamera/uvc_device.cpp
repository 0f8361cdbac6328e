/*
 * Plays a V4L2 capture device that fills DMABUF buffers: ioctl() dispatches the requests, and a
 * producer thread draws one frame per interval. A slot goes from dequeued to queued, filling, done
 * and back to dequeued, while queued_ and done_ hold slot indexes in first-in, first-out order.
 * Buffers must be requested before the stream can start. lock_ guards the slots, both queues and
 * the stream state; control_ serialises starting and stopping the thread and is taken before
 * lock_. The other device at the end answers the capability query alone.
 */
#include "platform/simcamera/uvc_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/simcamera/scene.h"

namespace sim {
namespace {

constexpr uint32_t capture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

// Lets a handler report failure the way the ioctl system call does, with -1 and errno, in one
// return statement.
int fail(int error) {
    errno = error;
    return -1;
}

// snprintf() cuts a name that is too long and still terminates it, so `size` must be the size of
// the whole field.
void copy_name(uint8_t* field, size_t size, const char* text) {
    std::snprintf(reinterpret_cast<char*>(field), size, "%s", text);
}

// Uses the clock that describe() announces with its MONOTONIC timestamp flag; nanoseconds are cut
// to microseconds.
timeval monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timeval{now.tv_sec, now.tv_nsec / 1000};
}

}  // namespace

UvcCamera::UvcCamera(UvcOptions options, std::unique_ptr<FrameSource> source)
    : options_(options), source_(std::move(source)) {}

// The thread works on this object, so it has to be joined before the members go; destroying a
// joinable std::thread would also end the process.
UvcCamera::~UvcCamera() {
    stop_producer();
}

// The request number alone decides what `arg` is cast to, so the caller must pass the structure
// that belongs to it.
int UvcCamera::ioctl(unsigned long request, void* arg) {
    if (!arg) return fail(EFAULT);
    switch (request) {
        case VIDIOC_QUERYCAP:
            return query_capabilities(*static_cast<v4l2_capability*>(arg));
        case VIDIOC_S_FMT:
            return set_format(*static_cast<v4l2_format*>(arg));
        case VIDIOC_S_PARM:
            return set_frame_rate(*static_cast<v4l2_streamparm*>(arg));
        case VIDIOC_REQBUFS:
            return request_buffers(*static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF:
            return query_buffer(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF:
            return queue_buffer(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dequeue_buffer(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
            return stream_on(static_cast<const int*>(arg));
        case VIDIOC_STREAMOFF:
            return stream_off(static_cast<const int*>(arg));
        default:
            return fail(ENOTTY);
    }
}

void UvcCamera::shutdown() {
    // Comes before the slots are cleared, because produce() holds a reference to a slot while it
    // draws without the lock. It also has to come before lock_ is taken, since stop_producer()
    // takes that lock itself.
    stop_producer();
    std::lock_guard<std::mutex> guard(lock_);
    streaming_ = false;
    slots_.clear();
    queued_.clear();
    done_.clear();
    // Wakes a dequeue_buffer() that is still waiting; it finds streaming_ false and fails with
    // EINVAL.
    wake_.notify_all();
}

int UvcCamera::query_capabilities(v4l2_capability& caps) const {
    caps = {};
    copy_name(caps.driver, sizeof caps.driver, "uvcvideo");
    copy_name(caps.card, sizeof caps.card, "Simulated camera");
    const std::string bus = "usb-visicam-sim-" + std::to_string(options_.index);
    copy_name(caps.bus_info, sizeof caps.bus_info, bus.c_str());
    caps.version = 0x060100;
    caps.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // V4L2_CAP_DEVICE_CAPS tells the application that the device_caps field is filled in.
    caps.capabilities = caps.device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int UvcCamera::set_format(v4l2_format& format) {
    if (format.type != capture) return fail(EINVAL);
    v4l2_pix_format& pix = format.fmt.pix;
    // The one mode this camera has; anything else is refused rather than silently changed.
    if (pix.pixelformat != V4L2_PIX_FMT_YUYV || pix.width != uint32_t(scene::kFrameWidth) ||
        pix.height != uint32_t(scene::kFrameHeight))
        return fail(EINVAL);
    std::lock_guard<std::mutex> guard(lock_);
    // The format is fixed while buffers exist; requesting zero buffers releases them and lifts
    // this.
    if (streaming_ || !slots_.empty()) return fail(EBUSY);
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = scene::kFrameWidth * 2;
    pix.sizeimage = scene::kFrameBytes;
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    return 0;
}

int UvcCamera::set_frame_rate(v4l2_streamparm& parm) const {
    if (parm.type != capture) return fail(EINVAL);
    if (options_.refuse_frame_rate) return fail(EIO);  // as a camera whose control request fails
    // The camera has one rate; like a driver it answers with the rate it will actually use.
    parm.parm.capture = {};
    parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    parm.parm.capture.timeperframe = {1, 30};
    return 0;
}

int UvcCamera::request_buffers(v4l2_requestbuffers& request) {
    if (request.type != capture || request.memory != V4L2_MEMORY_DMABUF) return fail(EINVAL);
    std::lock_guard<std::mutex> guard(lock_);
    // Replacing the slots during streaming would pull them from under the producer thread.
    if (streaming_) return fail(EBUSY);
    // The granted number goes back to the caller, who may get fewer buffers than asked for.
    request.count = std::min(request.count, kMaxBuffers);
    slots_.assign(request.count, Slot{});
    queued_.clear();
    done_.clear();
    request.capabilities = V4L2_BUF_CAP_SUPPORTS_DMABUF;
    return 0;
}

// Call with lock_ held and a valid index. The index is passed by value because `buffer`, from
// which callers often take it, is wiped here.
void UvcCamera::describe(uint32_t index, v4l2_buffer& buffer) const {
    const Slot& slot = slots_[index];
    buffer = {};
    buffer.index = index;
    buffer.type = capture;
    buffer.memory = V4L2_MEMORY_DMABUF;
    buffer.m.fd = slot.dmabuf_fd;
    buffer.length = scene::kFrameBytes;
    buffer.field = V4L2_FIELD_NONE;
    buffer.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    if (slot.state == State::queued || slot.state == State::filling) buffer.flags |= V4L2_BUF_FLAG_QUEUED;
    if (slot.state == State::done) buffer.flags |= V4L2_BUF_FLAG_DONE;
    buffer.sequence = slot.sequence;
    buffer.timestamp = slot.timestamp;
    // A slot whose timestamp is still zero reports no bytes; produce() sets the time when it
    // finishes a frame.
    buffer.bytesused = slot.timestamp.tv_sec || slot.timestamp.tv_usec ? scene::kFrameBytes : 0;
}

int UvcCamera::query_buffer(v4l2_buffer& buffer) {
    if (buffer.type != capture) return fail(EINVAL);
    std::lock_guard<std::mutex> guard(lock_);
    if (buffer.index >= slots_.size()) return fail(EINVAL);
    describe(buffer.index, buffer);
    return 0;
}

int UvcCamera::queue_buffer(v4l2_buffer& buffer) {
    if (buffer.type != capture || buffer.memory != V4L2_MEMORY_DMABUF) return fail(EINVAL);
    // Resolved before taking our lock: the registry has its own.
    auto memory = mmngr_sim::by_dmabuf(buffer.m.fd);
    if (!memory) return fail(EINVAL);
    // A length of 0 means the caller left it open, and only the size of the memory counts. Any
    // other length must lie between one frame, 614400 bytes, and the size of the memory.
    if (memory->size < scene::kFrameBytes || buffer.length > memory->size ||
        (buffer.length != 0 && buffer.length < scene::kFrameBytes))
        return fail(EINVAL);
    std::lock_guard<std::mutex> guard(lock_);
    // Only a dequeued slot is accepted, so a buffer cannot stand in the queue twice. The index is
    // tested first because the state is read through it.
    if (buffer.index >= slots_.size() || slots_[buffer.index].state != State::dequeued) return fail(EINVAL);
    Slot& slot = slots_[buffer.index];
    slot.state = State::queued;
    slot.dmabuf_fd = buffer.m.fd;
    slot.memory = std::move(memory);
    queued_.push_back(buffer.index);
    describe(buffer.index, buffer);
    return 0;
}

int UvcCamera::dequeue_buffer(v4l2_buffer& buffer) {
    if (buffer.type != capture || buffer.memory != V4L2_MEMORY_DMABUF) return fail(EINVAL);
    std::unique_lock<std::mutex> guard(lock_);
    // A blocking descriptor waits for a frame; stopping the stream ends the wait.
    wake_.wait(guard, [&] { return !streaming_ || !done_.empty(); });
    if (!streaming_) return fail(EINVAL);
    const uint32_t index = done_.front();
    done_.pop_front();
    // Set before describe(), so that the returned flags show the buffer as neither queued nor
    // done.
    slots_[index].state = State::dequeued;
    // The descriptor stays readable while further finished frames wait.
    if (done_.empty()) clear_readable();
    describe(index, buffer);
    return 0;
}

int UvcCamera::stream_on(const int* type) {
    if (*type != int(capture)) return fail(EINVAL);
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Starting a running stream succeeds without effect; assigning a new thread over one that
        // still runs would end the process.
        if (streaming_) return 0;
        if (slots_.empty()) return fail(EINVAL);
        streaming_ = true;
        stop_ = false;
        delivered_ = 0;
        // Removes the readiness that stream_off() leaves behind, which would otherwise announce a
        // frame before there is one.
        clear_readable();
    }
    // control_ is still held, so a stop cannot slip in after the flags are set and find no thread
    // to join.
    producer_ = std::thread([this] { produce(); });
    return 0;
}

int UvcCamera::stream_off(const int* type) {
    if (*type != int(capture)) return fail(EINVAL);
    // With the thread joined, no slot is being drawn into when the states are reset below.
    stop_producer();
    std::lock_guard<std::mutex> guard(lock_);
    streaming_ = false;
    // Every buffer goes back to the application, filled or not.
    for (Slot& slot : slots_) {
        slot.state = State::dequeued;
        slot.memory.reset();
    }
    queued_.clear();
    done_.clear();
    // As poll reports an error on a stopped stream: a waiting reader wakes and its dequeue fails.
    set_readable();
    wake_.notify_all();
    return 0;
}

void UvcCamera::stop_producer() {
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        wake_.notify_all();
    }
    // Joined without lock_, because the thread needs that lock after drawing before it can see
    // stop_; holding it here would block both. joinable() lets this be called repeatedly, or
    // before any start.
    if (producer_.joinable()) producer_.join();
}

void UvcCamera::produce() {
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + kFrameInterval;
    // Counts intervals, not deliveries, so lost frames leave gaps: with no buffer queued at ticks
    // 2 and 3, the application sees sequence numbers 0, 1, 4.
    uint64_t frame = 0;
    std::unique_lock<std::mutex> guard(lock_);
    // Returns the value of stop_: false when the time has come for a frame, true to end the
    // thread. Notifications meant for waiting readers do not bring a frame forward.
    while (!wake_.wait_until(guard, next, [&] { return stop_; })) {
        const uint64_t this_frame = frame++;
        next += kFrameInterval;
        if (const auto now = clock::now(); now > next) next = now + kFrameInterval;  // fell behind: no burst
        // With a limit of 3, three frames are delivered and then no more, while the thread and the
        // frame count go on.
        const bool stalled = options_.stall_after && delivered_ >= *options_.stall_after;
        if (stalled || queued_.empty()) continue;  // nothing to write into: the frame is lost

        const uint32_t index = queued_.front();
        queued_.pop_front();
        Slot& slot = slots_[index];
        slot.state = State::filling;
        // A copy of the handle of its own, used for drawing while the lock is released.
        const auto memory = slot.memory;
        // Drawing happens without the lock; the slot is ours until it is marked done, and the
        // application cannot take it back while it is neither queued nor done.
        guard.unlock();
        source_->render(this_frame, std::span<uint8_t>(memory->cpu, scene::kFrameBytes));
        // Runs before the frame enters done_, so it has finished by the time the application can
        // dequeue that frame.
        source_->delivered(this_frame);
        guard.lock();
        slot.sequence = static_cast<uint32_t>(this_frame);
        slot.timestamp = monotonic_now();
        slot.state = State::done;
        done_.push_back(index);
        ++delivered_;
        // Called under lock_, like clear_readable() in dequeue_buffer(), so the readiness cannot
        // fall out of step with done_.
        set_readable();
        wake_.notify_all();
    }
}

int OtherDevice::ioctl(unsigned long request, void* arg) {
    if (!arg) return fail(EFAULT);
    if (request != VIDIOC_QUERYCAP) return fail(ENOTTY);
    auto& caps = *static_cast<v4l2_capability*>(arg);
    caps = {};
    copy_name(caps.driver, sizeof caps.driver, "visicam-other");
    copy_name(caps.card, sizeof caps.card, "Simulated non-UVC node");
    copy_name(caps.bus_info, sizeof caps.bus_info, "platform:visicam-other");
    // Names a memory-to-memory device without the capture capability, so a program that looks for
    // cameras can tell this node apart.
    caps.device_caps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
    caps.capabilities = caps.device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

}  // namespace sim
