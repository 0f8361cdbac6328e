// Local-display build: the picture hand-off from the image thread to the display thread.
//
// hdmi_obj_ready and buf_id form a one-slot mailbox: the image thread stores buf_id, then sets
// hdmi_obj_ready (release); the display thread reads buf_id after an acquire load that saw true.
// Both change only inside DisplayHandoff, whose lock also covers which frame buffer is being shown,
// so that the capture thread never writes a new camera frame into the buffer on its way to the
// screen: it then leaves the picture mailbox alone for that frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

extern std::atomic<bool> hdmi_obj_ready;
extern std::atomic<uint8_t> buf_id;

class DisplayHandoff {
public:
    // Image thread, after print_result: the picture in frame buffer `id` is finished. Stores buf_id,
    // frees img for the next frame (img_obj_ready false) and sets hdmi_obj_ready. A picture the
    // display thread has not claimed yet is replaced; one it is committing is not affected.
    void publish(uint8_t id);
    // Display thread, after an acquire load of hdmi_obj_ready saw true: the newest finished
    // picture's frame buffer, which counts as shown until done().
    uint8_t claim();
    // Display thread, after the commit: nothing is shown and hdmi_obj_ready is cleared.
    void done();
    // Capture thread: false while frame buffer `id` is being shown.
    bool buffer_free(uint8_t id) const;

private:
    static constexpr int kNoneShown = -1;
    mutable std::mutex mutex_;
    int shown_ = kNoneShown;  // guarded by mutex_
};

extern DisplayHandoff display_handoff;
