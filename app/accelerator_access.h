// Use of the accelerator, which is where the two programs differ most: app_visicam shares it with
// other programs through tessel_daemon (streaming_accelerator.cpp), app_visicam_local uses it
// alone (local_accelerator.cpp). Each program links exactly one implementation of this header.
#pragma once

#include <cstdint>
#include <optional>

// Where the model and the pre-processing program go in accelerator memory.
struct AcceleratorPlacement {
    uint64_t runtime_address = 0;
    // The pre-processing area of a region the daemon granted; empty when the pre-processing runtime
    // places its program in the accelerator memory area itself.
    std::optional<uint64_t> preruntime_address;
};

// Main thread, start-up: obtains the accelerator memory and sets the maximum frequency. Empty when
// the program must end; the cause has been printed.
std::optional<AcceleratorPlacement> place_accelerator_memory(int fd, int tarvo_max_freq);

// One turn on the accelerator, taken when constructed and given back by release() or at the end
// of the scope, whichever comes first. Used around every use of the accelerator: loading, pre-
// processing and inference. Owned by the thread that constructed it.
class AcceleratorTurn {
public:
    AcceleratorTurn();
    ~AcceleratorTurn() { release(); }
    AcceleratorTurn(const AcceleratorTurn&) = delete;
    AcceleratorTurn& operator=(const AcceleratorTurn&) = delete;

    // True when the accelerator may be used now: always for a program that uses it alone; with
    // the daemon only once it granted the turn. A program that had a daemon and lost it gets no
    // turn until it has rejoined one.
    bool granted() const { return granted_; }

    // Gives the turn back now; later calls do nothing.
    void release();

private:
    bool granted_ = true;
    bool held_ = false;  // a granted turn that is still to be given back
};

// What the inference thread may do with the next frame.
enum class FrameAccess {
    kRun,   // use the accelerator (under a turn)
    kSkip,  // not now: the frame passes without detections (the daemon was lost, not yet rejoined)
    kStop,  // the program must stop; the cause has been printed
};

// Inference thread, before each frame: whatever the program must do before it may use the
// accelerator for that frame (join a daemon that appeared, rejoin one that was lost).
FrameAccess prepare_accelerator_for_frame();

// Inference thread, after each successful pre-processing run, with its output.
void after_preprocessing(const void* output, unsigned int size);
