/*
 * Takes frames from the camera one at a time and copies each into whichever consumer slots are
 * free, the accelerator input buffer and the picture, before giving the capture buffer back. A
 * busy consumer is never waited for: it simply misses that frame. For each slot the order is data,
 * cache flush, capture time and sequence number, flag, doorbell. Failures go through fail_pipeline
 * and leave the loop for the common exit at the end.
 */
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/pipeline.h"
#include "app/program_output.h"

namespace {

// Warm-up frames reach neither consumer, but they are still counted as delivered and their buffers
// are queued again like any other.
constexpr int kWarmUpFrames = 8;

// Grey in YUYV: luma 114, chroma 128. Rows the camera frame does not cover keep it.
void fill_grey(Camera::camera_dma_buffer* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer->virt_addr);
    for (uint32_t i = 0; i + 1 < buffer->buf_size; i += 2) {
        bytes[i] = 0x72;
        bytes[i + 1] = 0x80;
    }
}

}  // namespace

void* R_Capture_Thread(void* arg) {
    auto* camera = static_cast<Camera*>(arg);
    std::puts("Capture Thread Starting");
    std::fflush(stdout);

    fill_grey(camera->tarvoai_buf.get());
    // Must come before the loop: the inference thread may read the address once it has seen the
    // first inference_start store.
    capture_address = camera->tarvoai_buf->phys_addr;
    int warm_up = kWarmUpFrames;

    while (keep_running()) {
        if (camera->capture_image() == 0) {
            std::fprintf(stderr, "[ERROR] Failed to capture image from camera.\n");
            fail_pipeline();
            break;
        }
        const int64_t stamped = camera->capture_time_ns();
        // Without a positive stamp from the camera, the time just after the capture call stands in
        // for it.
        const int64_t captured = stamped > 0 ? stamped : stats::now_ns();
        bool to_inference = false, to_image = false;
        if (warm_up != 0) {
            --warm_up;
        } else {
            const void* frame = camera->get_img();
            const uint32_t length = camera->get_size();
            if (!inference_start.load(std::memory_order_acquire)) {
                std::memcpy(camera->tarvoai_buf->virt_addr, frame, length);
                if (camera->video_buffer_flush_dmabuf(camera->tarvoai_buf->alloc_id, camera->tarvoai_buf->buf_size) !=
                    0) {
                    fail_pipeline();
                    break;
                }
                // Relaxed stores are enough here, because the release store of inference_start
                // below makes them and the copied pixels visible to a thread that acquires the
                // flag.
                inference_capture_ns.store(captured, std::memory_order_relaxed);
                inference_frame_sequence.store(camera->v4l2_buf.sequence, std::memory_order_relaxed);
                inference_start.store(true, std::memory_order_release);
                inference_doorbell.ring();
                to_inference = true;
            }
            if (!img_obj_ready.load(std::memory_order_acquire) && next_image_buffer_free()) {
                // The copy has to be finished before capture_qbuf below, after which the camera
                // may overwrite the frame.
                img.camera_to_image(static_cast<unsigned char*>(const_cast<void*>(frame)), static_cast<int>(length));
                if (camera->video_buffer_flush_dmabuf(camera->wayland_buf->alloc_id, camera->wayland_buf->buf_size) !=
                    0) {
                    fail_pipeline();
                    break;
                }
                image_capture_ns.store(captured, std::memory_order_relaxed);
                image_frame_sequence.store(camera->v4l2_buf.sequence, std::memory_order_relaxed);
                img_obj_ready.store(true, std::memory_order_release);
                image_doorbell.ring();
                to_image = true;
            }
        }
        pipeline_stats.frame_delivered(to_inference, to_image);
        if (camera->capture_qbuf() != 0) {
            std::fprintf(stderr, "[ERROR] Failed to enqueue capture buffer.\n");
            fail_pipeline();
            break;
        }
    }

    // Reached on a normal stop and after a failure alike; raising the flag makes a waiting test of
    // it hold, although no new frame was handed over.
    inference_start.store(true, std::memory_order_release);
    inference_doorbell.ring();
    std::puts("Capture Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
