/*
 * Tracks which thread holds each buffer by moving its index through four states under one mutex;
 * the pixels are never touched here. The writer calls claim, fills the buffer, then calls publish
 * or abandon. The reader calls take, and either returns the buffer with give_back or lets the next
 * take do so.
 */
#include "camera/frame_slots.h"

namespace netcam {

int FrameSlots::claim() {
    const std::lock_guard lock(mutex_);
    for (int i = 0; i < kCount; ++i) {
        if (state_[i] == State::free) {
            state_[i] = State::writing;
            return i;
        }
    }
    return -1;
}

void FrameSlots::publish(int index) {
    {
        const std::lock_guard lock(mutex_);
        if (index < 0 || index >= kCount || state_[index] != State::writing) return;
        // The overtaken frame loses its slot and its number: if 4 is unread when 5 is published,
        // the reader goes from 3 to 5.
        if (ready_ >= 0) state_[ready_] = State::free;
        state_[index] = State::ready;
        sequence_[index] = next_sequence_++;
        ready_ = index;
    }
    published_.notify_one();
}

void FrameSlots::abandon(int index) {
    const std::lock_guard lock(mutex_);
    if (index >= 0 && index < kCount && state_[index] == State::writing) state_[index] = State::free;
}

FrameSlots::Frame FrameSlots::take() {
    std::unique_lock lock(mutex_);
    // Freed before the wait, so the writer can refill the old buffer while take blocks; the caller
    // must be done with it.
    for (auto& state : state_)
        if (state == State::reading) state = State::free;
    published_.wait(lock, [this] { return closed_ || ready_ >= 0; });
    // Closing wins over a frame that is still ready.
    if (closed_) return {};
    const int index = ready_;
    ready_ = -1;
    state_[index] = State::reading;
    return {index, sequence_[index]};
}

bool FrameSlots::give_back(int index) {
    const std::lock_guard lock(mutex_);
    if (index < 0 || index >= kCount || state_[index] != State::reading) return false;
    state_[index] = State::free;
    return true;
}

void FrameSlots::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    published_.notify_all();
}

}  // namespace netcam
