// V4L2 streaming capture from a UVC camera into physically contiguous buffers, and the other
// contiguous buffers the application shares with the accelerator and the display.
//
// Network camera: with USE_CAM_URL set (rtsp://, rtsps://, rtspt://, http(s)://, file://), the
// frames come from that stream instead of a UVC node, decoded and scaled by GStreamer into the
// same capture buffers (640 x 480 YUYV, the stream's aspect kept on grey), so everything after
// capture is the same. The interface is unchanged; what differs:
//  - start_camera prints "[INFO] Network Camera: URI" (credentials shown as ***), allocates the
//    six buffers as for a UVC camera and waits for the first attempt (at most 5 s). It returns 0
//    when pictures arrive, and also when the stream cannot be reached yet (connection refused or
//    timed out: it keeps retrying in the background). It returns -1, after an "[ERROR] Network
//    Camera: ..." line on standard error, for what retrying cannot cure: an unknown scheme or a
//    malformed URI, a server that answers with something that is not a video, a stream or file
//    that does not exist, refused credentials, a build without GStreamer.
//  - capture_image always returns within about 2 s: the newest picture (never a queue), or,
//    while the stream is down (no picture for 2 s, ended, failed; reconnecting with a pause of
//    0.5 s growing to 1.5 s), a plain grey frame five times a second. After close_camera it returns 0.
//    v4l2_buf.sequence counts the frames handed out.
//  - Lines: one per change of state ("receiving WxH at N fps, shown as WxH", "cannot connect:
//    REASON; retrying", "stream lost: REASON; reconnecting"), none per attempt; credentials never.
//  - close_camera stops the stream (bounded, well under 2 s) and wakes a waiting capture_image.
//  - fd stays -1: there is no device node.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace netcam {
class NetworkSource;
}

// How the camera node is chosen: the streaming application takes the UVC camera that
// USE_CAM_INDEX names (counting from 0, default 0); the local-display application takes the first.
enum class CameraChoice { by_use_cam_index, first_uvc };

class Camera {
public:
    // One physically contiguous buffer shared by the CPU, the camera, the accelerator and the display.
    struct camera_dma_buffer {
        int alloc_id = 0;        // the memory manager's id: flush and free
        int dmabuf_fd = -1;      // exported descriptor, handed to V4L2 for capture buffers
        uint32_t buf_size = 0;   // bytes
        uint32_t phys_addr = 0;  // what the accelerator is given
        void* virt_addr = nullptr;
    };

    static constexpr uint32_t kImageBufferSize = 0xFD2000;   // two 1920 x 1080 BGRA pictures
    static constexpr uint32_t kTarvoaiBufferSize = 0xC8000;  // 640 x 640 YUYV
    static constexpr uint32_t kFrameBufferSize = 0x96000;    // 640 x 480 YUYV
    static constexpr int kCaptureBufferCount = 3;

    // Owned here; the records live until close_camera (or the Camera) goes, the memory they
    // describe until close_camera releases it.
    std::unique_ptr<camera_dma_buffer> wayland_buf;
    std::unique_ptr<camera_dma_buffer> overlay_buf;
    std::unique_ptr<camera_dma_buffer> tarvoai_buf;
    int32_t w;
    int32_t h;
    int32_t c;
    int fd = -1;
    v4l2_buffer v4l2_buf{};  // used for every queue and dequeue; index names the frame just dequeued
    std::unique_ptr<camera_dma_buffer> dma_buf[kCaptureBufferCount];

    explicit Camera(CameraChoice choice = CameraChoice::by_use_cam_index);
    // Releases no memory: that is close_camera's job. Stops a network camera's stream.
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    int start_camera();
    int open_camera_device();
    int init_camera_fmt();
    int init_buffer();
    // Waits for the next frame; its buffer's physical address, or 0 on failure.
    uint32_t capture_image();
    // The frame just dequeued (null / 0 when no capture buffer is named).
    void* get_img() const;
    uint32_t get_size() const;
    // When the driver finished the frame just dequeued, in CLOCK_MONOTONIC nanoseconds (the
    // buffer's timestamp), or 0 when the driver stamps with another clock or not at all (a
    // network frame): the caller then takes its own time at the dequeue.
    int64_t capture_time_ns() const;
    int capture_qbuf();
    int video_buffer_flush_dmabuf(int alloc_id, uint32_t size);
    int close_camera();

    // What the start-up banner names as the input: "USB Camera", or "Network Camera URI" when
    // USE_CAM_URL is set, with user and password shown as "***@" and the password hidden wherever
    // else it appears in the address. Reads only the environment; callable before start_camera.
    static std::string input_name();

private:
    const camera_dma_buffer* dequeued_buffer() const;
    int allocate_shared_buffers();
    int start_network_camera(const char* url);
    uint32_t capture_network_frame();

    const CameraChoice choice_;
    bool from_url_ = false;                           // start_camera took USE_CAM_URL
    std::unique_ptr<netcam::NetworkSource> network_;  // its stream, once the buffers exist
};
