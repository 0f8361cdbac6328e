/*
 * Delivers camera frames in contiguous mmngr buffers, named to the caller by physical address,
 * either from a UVC camera through V4L2 or from the network address in USE_CAM_URL. start_camera
 * picks the source, and from_url_ keeps that choice for the later calls. Both paths describe the
 * current frame in v4l2_buf, and get_img, get_size and capture_qbuf go by its index. Each frame
 * therefore has to be given back with capture_qbuf before the next capture_image overwrites that
 * record. close_camera stops the source first and frees the buffers after it.
 */
#include "camera/camera.h"

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/letterbox.h"
#include "camera/network_source.h"
#include "camera/stream_uri.h"
#include "platform/device/device.h"
#include "platform/mmngr/mmngr.h"

namespace {

constexpr unsigned int kMmngrFlag = 5;  // every contiguous buffer of the program
constexpr int kCameraNodeCount = 15;    // /dev/video0 .. /dev/video14

// A device request, repeated while a signal interrupts it.
int xioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = device::ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

// Position among the UVC nodes, counted from 0. Unset or non-numeric text gives 0, while trailing
// text is ignored, so "1abc" gives 1. A negative number matches no node, and opening then fails.
int wanted_camera_position() {
    const char* text = std::getenv("USE_CAM_INDEX");
    if (!text) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text ? 0 : static_cast<int>(value);
}

// Allocates, clears and exports one buffer into `slot`; the record is stored first so that
// close_camera finds whatever exists. -1 when the memory or its descriptor cannot be had.
int allocate_buffer(std::unique_ptr<Camera::camera_dma_buffer>& slot, uint32_t size) {
    slot = std::make_unique<Camera::camera_dma_buffer>();
    Camera::camera_dma_buffer& buffer = *slot;
    buffer.buf_size = size;
    MMNGR_ID id = 0;
    unsigned int phys = 0;
    void* cpu = nullptr;
    mmngr_alloc_in_user_ext(&id, size, &phys, &cpu, kMmngrFlag, nullptr);
    if (!cpu) return -1;
    std::memset(cpu, 0, size);
    buffer.alloc_id = id;
    buffer.phys_addr = phys;
    buffer.virt_addr = cpu;
    MMNGR_ID export_id = 0;
    int dmabuf_fd = -1;
    // On failure the memory stays recorded in the slot, with alloc_id and virt_addr already set,
    // so release_buffer can still free it.
    if (mmngr_export_start_in_user_ext(&export_id, size, phys, &dmabuf_fd, nullptr) != R_MM_OK) return -1;
    buffer.dmabuf_fd = dmabuf_fd;
    return 0;
}

void release_buffer(std::unique_ptr<Camera::camera_dma_buffer>& slot) {
    if (!slot) return;
    // virt_addr is set only once the allocation has given memory, so it tells whether there is
    // anything to free. Resetting the slot makes a second release do nothing.
    if (slot->virt_addr) mmngr_free_in_user_ext(slot->alloc_id);
    slot.reset();
}

// The network camera's address, or null when the frames come from a UVC camera.
const char* network_camera_url() {
    const char* url = std::getenv("USE_CAM_URL");
    // An empty variable counts as unset and selects the UVC camera.
    return url && *url ? url : nullptr;
}

}  // namespace

Camera::Camera(CameraChoice choice) : w(640), h(480), c(2), choice_(choice) {}

Camera::~Camera() = default;

std::string Camera::input_name() {
    const char* url = network_camera_url();
    if (!url) return "USB Camera";
    // Accepted or not, the address is only ever shown with its secrets hidden.
    return "Network Camera " + netcam::shown_address(url);
}

int Camera::allocate_shared_buffers() {
    // The table holds references to the members, so each allocation lands in the Camera itself.
    // The loop stops at the first failure and leaves the buffers made so far to close_camera.
    const struct {
        std::unique_ptr<camera_dma_buffer>& slot;
        uint32_t size;
        const char* name;
    } shared_buffers[] = {{wayland_buf, kImageBufferSize, "wayland_buf"},
                          {overlay_buf, kImageBufferSize, "overlay_buf"},
                          {tarvoai_buf, kTarvoaiBufferSize, "tarvoai_buf"}};
    for (const auto& shared : shared_buffers) {
        if (allocate_buffer(shared.slot, shared.size) != 0) {
            std::fprintf(stderr, "[ERROR] Failed to Allocate DMA buffer for the %s\n", shared.name);
            return -1;
        }
    }
    return 0;
}

// The order of the steps matters to V4L2: the format is fixed before buffers are requested, and
// every buffer is queued before streaming is switched on. A failing step returns at once without
// undoing the earlier ones.
int Camera::start_camera() {
    if (const char* url = network_camera_url()) return start_network_camera(url);
    int result = open_camera_device();
    if (result != 0) {
        std::puts("failed to open_camera_device");
        return result;
    }
    result = init_camera_fmt();
    if (result != 0) {
        std::puts("failed to init_camera_fmt");
        return result;
    }
    result = init_buffer();
    if (result != 0) {
        std::puts("failed to init_buffer");
        return result;
    }

    if (allocate_shared_buffers() != 0) return -1;

    for (int i = 0; i < kCaptureBufferCount; ++i) {
        if (allocate_buffer(dma_buf[i], kFrameBufferSize) != 0) {
            std::fprintf(stderr, "[ERROR] Failed to Allocate DMA buffer for the dma_buf\n");
            return -1;
        }
        // The driver gets the exported descriptor instead of memory of its own, so it captures
        // straight into this buffer and no copy is needed.
        v4l2_buf = {};
        v4l2_buf.index = static_cast<uint32_t>(i);
        v4l2_buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2_buf.memory = V4L2_MEMORY_DMABUF;
        v4l2_buf.m.fd = dma_buf[i]->dmabuf_fd;
        v4l2_buf.length = dma_buf[i]->buf_size;
        if (xioctl(fd, VIDIOC_QBUF, &v4l2_buf) == -1) return -1;
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(fd, VIDIOC_STREAMON, &type) == -1 ? -1 : 0;
}

int Camera::start_network_camera(const char* url) {
    // Set before anything can fail, so that close_camera takes the network branch and does not
    // send requests to a video device that was never opened.
    from_url_ = true;
    const std::optional<netcam::StreamUri> uri = netcam::parse_stream_uri(url);
    if (!uri) {
        std::fprintf(stderr, "[ERROR] Network Camera: USE_CAM_URL \"%s\" is not a camera address (schemes: %s)\n",
                     netcam::shown_address(url).c_str(), std::string(netcam::kSupportedSchemes).c_str());
        return -1;
    }
    std::printf("[INFO] Network Camera: %s\n", uri->shown.c_str());
    std::fflush(stdout);
    if (allocate_shared_buffers() != 0) return -1;
    // Plain pointers into the dma_buf memory, in index order, so a frame index from the source
    // also names the matching dma_buf entry. The source does not own them and has to be stopped
    // before the buffers are released.
    std::array<uint8_t*, kCaptureBufferCount> frames{};
    for (int i = 0; i < kCaptureBufferCount; ++i) {
        if (allocate_buffer(dma_buf[i], kFrameBufferSize) != 0) {
            std::fprintf(stderr, "[ERROR] Failed to Allocate DMA buffer for the dma_buf\n");
            return -1;
        }
        frames[i] = static_cast<uint8_t*>(dma_buf[i]->virt_addr);
    }
    network_ = std::make_unique<netcam::NetworkSource>(*uri, frames);
    return network_->start();
}

int Camera::open_camera_device() {
    // first_uvc ignores USE_CAM_INDEX.
    const int wanted = choice_ == CameraChoice::first_uvc ? 0 : wanted_camera_position();
    int uvc_seen = 0;
    for (int j = 0; j < kCameraNodeCount; ++j) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/video%d", j);
        const int node = device::open(path, O_RDWR);
        // Node numbers may have gaps, so a node that does not open is skipped, whereas a failing
        // capability query ends the search.
        if (node < 0) continue;
        v4l2_capability caps{};
        if (xioctl(node, VIDIOC_QUERYCAP, &caps) == -1) {
            device::close(node);  // not left open behind a failure
            return -1;
        }
        if (std::strcmp(reinterpret_cast<const char*>(caps.driver), "uvcvideo") == 0) {
            // Only uvcvideo nodes are counted. With wanted = 1 and such nodes at video0, video2
            // and video3, video2 is chosen. The chosen node stays open as fd; the others are
            // closed as the search passes them.
            if (uvc_seen == wanted) {
                std::printf("[INFO] USB Camera: %s\n", path);
                fd = node;
                return 0;
            }
            ++uvc_seen;
        }
        device::close(node);
    }
    return -1;
}

int Camera::init_camera_fmt() {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<uint32_t>(w);
    format.fmt.pix.height = static_cast<uint32_t>(h);
    // YUYV takes two bytes per pixel, so a 640 x 480 frame is 614400 bytes.
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    const int result = xioctl(fd, VIDIOC_S_FMT, &format);
    if (result != 0) {
        std::printf("[ERROR] VIDIOC_S_FMT Failed: %d\n", result);
        return result;
    }
    // The camera's default rate is acceptable too, so a refusal is only reported.
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 30};
    if (device::ioctl(fd, VIDIOC_S_PARM, &parm) != 0) std::perror("VIDIOC_S_PARM");
    return 0;
}

int Camera::init_buffer() {
    v4l2_requestbuffers request{};
    // In DMABUF mode this reserves only buffer slots; the memory comes with each VIDIOC_QBUF in
    // start_camera.
    request.count = kCaptureBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_DMABUF;
    int result = xioctl(fd, VIDIOC_REQBUFS, &request);
    if (result != 0) {
        std::printf("[ERROR] VIDIOC_REQBUFS Failed: %d\n", result);
        return result;
    }
    // The answers are not kept. The queries check that every index up to kCaptureBufferCount
    // exists, since a driver may grant fewer buffers than requested, and start_camera queues all
    // of them.
    for (uint32_t i = 0; i < kCaptureBufferCount; ++i) {
        v4l2_buffer query{};
        query.index = i;
        query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        query.memory = V4L2_MEMORY_DMABUF;
        result = xioctl(fd, VIDIOC_QUERYBUF, &query);
        if (result != 0) {
            std::printf("[ERROR] VIDIOC_QUERYBUF Failed: %d\n", result);
            return result;
        }
    }
    return 0;
}

uint32_t Camera::capture_image() {
    if (from_url_) return capture_network_frame();
    pollfd ready{fd, POLLIN, 0};
    int waited;
    do {
        // There is no time limit: the call blocks until the camera has a frame or reports an
        // error.
        waited = ::poll(&ready, 1, -1);
    } while (waited == -1 && errno == EINTR);
    if (waited <= 0) return 0;

    v4l2_buf = {};
    v4l2_buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_buf.memory = V4L2_MEMORY_DMABUF;
    // Fills in the index, flags and timestamp that capture_time_ns, get_img, get_size and
    // capture_qbuf read afterwards.
    if (xioctl(fd, VIDIOC_DQBUF, &v4l2_buf) == -1) return 0;
    // A driver never names a buffer it was not given; the check keeps a confused one harmless.
    const camera_dma_buffer* frame = dequeued_buffer();
    if (!frame) return 0;
    if (mmngr_flush(frame->alloc_id, 0, frame->buf_size) != 0) return 0;
    return frame->phys_addr;
}

// Gives 0 when the time is unknown: the driver's clock is not the monotonic one, or the stamp is
// empty. Network frames also give 0, because capture_network_frame clears the flags. A stamp of 12
// s and 345678 us becomes 12345678000 ns; widening to 64 bits before multiplying keeps the product
// from overflowing where time_t is 32 bits.
int64_t Camera::capture_time_ns() const {
    const timeval& stamp = v4l2_buf.timestamp;
    if ((v4l2_buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) return 0;
    if (stamp.tv_sec == 0 && stamp.tv_usec == 0) return 0;
    return int64_t{stamp.tv_sec} * 1'000'000'000 + int64_t{stamp.tv_usec} * 1'000;
}

// Fills v4l2_buf as a dequeue from a driver would, so the accessors work the same for both
// sources.
uint32_t Camera::capture_network_frame() {
    const netcam::FrameSlots::Frame frame = network_ ? network_->next_frame() : netcam::FrameSlots::Frame{};
    v4l2_buf = {};
    v4l2_buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_buf.memory = V4L2_MEMORY_DMABUF;
    // A closed source names no buffer, so get_img and get_size then give null and 0.
    v4l2_buf.index = frame.index < 0 ? kCaptureBufferCount : static_cast<uint32_t>(frame.index);
    if (frame.index < 0) return 0;
    v4l2_buf.sequence = frame.sequence;
    v4l2_buf.bytesused = netcam::kFrameBytes;
    const camera_dma_buffer* buffer = dequeued_buffer();
    if (!buffer || mmngr_flush(buffer->alloc_id, 0, buffer->buf_size) != 0) return 0;
    return buffer->phys_addr;
}

const Camera::camera_dma_buffer* Camera::dequeued_buffer() const {
    // The bound keeps an index equal to kCaptureBufferCount, the mark for no frame, from reaching
    // past the array. The slot itself may also be empty, as it is after close_camera, and then
    // gives null.
    return v4l2_buf.index < kCaptureBufferCount ? dma_buf[v4l2_buf.index].get() : nullptr;
}

void* Camera::get_img() const {
    const camera_dma_buffer* frame = dequeued_buffer();
    return frame ? frame->virt_addr : nullptr;
}

uint32_t Camera::get_size() const {
    const camera_dma_buffer* frame = dequeued_buffer();
    return frame ? frame->buf_size : 0;
}

int Camera::capture_qbuf() {
    // The index set by the last capture tells the source which buffer is free again; without a
    // source the result is -1.
    if (from_url_) return network_ && network_->give_back(static_cast<int>(v4l2_buf.index)) ? 0 : -1;
    return xioctl(fd, VIDIOC_QBUF, &v4l2_buf) == -1 ? -1 : 0;
}

int Camera::video_buffer_flush_dmabuf(int alloc_id, uint32_t size) {
    return mmngr_flush(alloc_id, 0, size);
}

int Camera::close_camera() {
    if (from_url_) {
        // Kept (stopped) until the Camera goes, so that a late capture_image returns 0 at once.
        if (network_) network_->stop();
    } else {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Streaming has to end before the memory is freed, because until then the driver may still
        // write into the queued buffers.
        if (xioctl(fd, VIDIOC_STREAMOFF, &type) == -1) return -1;
    }
    release_buffer(wayland_buf);
    release_buffer(overlay_buf);
    release_buffer(tarvoai_buf);
    for (auto& buffer : dma_buf) release_buffer(buffer);
    if (!from_url_) {
        device::close(fd);
        fd = -1;
    }
    return 0;
}
