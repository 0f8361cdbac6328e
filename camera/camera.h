// V4L2 streaming capture from a UVC camera into physically contiguous buffers, and the other
// contiguous buffers the application shares with the accelerator and the display.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>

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
    // Releases no memory: that is close_camera's job.
    ~Camera() = default;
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
    int capture_qbuf();
    int video_buffer_flush_dmabuf(int alloc_id, uint32_t size);
    int close_camera();

private:
    const camera_dma_buffer* dequeued_buffer() const;

    const CameraChoice choice_;
};
