// The hand-off of the three capture buffers between the network camera's stream thread (one
// writer) and the capture thread (one reader), newest frame first: an unread frame that a newer
// one overtakes goes straight back to the writer, so nothing queues up.
//
// Threads: the writer calls claim/publish/abandon, the reader take/give_back; close from any
// thread. Every call takes the one internal lock; no call blocks except take.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace netcam {

class FrameSlots {
public:
    static constexpr int kCount = 3;

    struct Frame {
        int index = -1;         // which buffer, -1 when closed
        uint32_t sequence = 0;  // counts every published frame from 0
    };

    // Writer: a buffer that neither the reader holds nor carries the newest unread frame, now
    // the writer's; -1 when the reader holds all the others (the frame is then dropped).
    int claim();
    // Writer: the claimed buffer holds a complete frame; it is what take returns next.
    void publish(int index);
    // Writer: the claimed buffer was not filled after all.
    void abandon(int index);

    // Reader: waits for a frame newer than the last one taken and hands over its buffer; index -1
    // once closed. At most one buffer is the reader's at a time: taking again first gives the
    // previous one back.
    Frame take();
    // Reader: the buffer taken last is the writer's again. False when `index` is not the reader's.
    bool give_back(int index);

    // Wakes a waiting take and makes every later one return -1 at once.
    void close();

private:
    enum class State { free, writing, ready, reading };

    std::mutex mutex_;
    std::condition_variable published_;
    std::array<State, kCount> state_{};
    int ready_ = -1;  // the newest unread frame
    uint32_t next_sequence_ = 0;
    std::array<uint32_t, kCount> sequence_{};
    bool closed_ = false;
};

}  // namespace netcam
