/*
 * Runs the stream thread that fills the capture buffers, and the owner's calls that start and stop
 * it. Each pass of run starts an attempt if one is due, moves at most one picture from the
 * pipeline into a claimed slot, and lets LinkState judge the result; without a stream it publishes
 * grey frames. Buffers travel through slots_, which has its own lock, while mutex_ and changed_
 * carry the stop request one way and the first outcome the other.
 */
#include "camera/network_source.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "camera/letterbox.h"
#include "camera/link_state.h"
#include "camera/stream_pipeline.h"
#include "text/outside_text.h"

namespace netcam {

namespace {

using Clock = LinkState::Clock;
using namespace std::chrono_literals;

constexpr auto kPollStep = 50ms;       // longest wait for a picture before the stream thread looks around
constexpr auto kGreyInterval = 200ms;  // grey frames while the stream is down: five a second
// A stream above this size costs decoding that the 640 x 480 frame does not need.
constexpr int kLargestSensiblePixels = 1920 * 1080;
constexpr int kSlowestSensibleFps = 5;

// "1280x720 at 30 fps", with a word on streams that are needlessly large or very slow.
std::string describe(const StreamShape& shape) {
    std::string text = std::to_string(shape.width) + "x" + std::to_string(shape.height);
    // 0 stands for an unknown rate, which is left out of the text and never called slow.
    const double fps = shape.fps_n > 0 && shape.fps_d > 0 ? double(shape.fps_n) / shape.fps_d : 0;
    if (fps > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, " at %.3g fps", fps);
        text += rate;
    }
    text += ", shown as " + std::to_string(shape.placement.width) + "x" + std::to_string(shape.placement.height);
    if (shape.width * shape.height > kLargestSensiblePixels)
        text += "; the stream is larger than 1920x1080, a sub-stream of the camera would spare the decoding";
    if (fps > 0 && fps < kSlowestSensibleFps) text += "; below 5 fps the picture and the detections update slowly";
    return text;
}

}  // namespace

NetworkSource::NetworkSource(StreamUri uri, const std::array<uint8_t*, FrameSlots::kCount>& buffers)
    : uri_(std::move(uri)), buffers_(buffers) {}

NetworkSource::~NetworkSource() {
    stop();
}

int NetworkSource::start() {
    thread_ = std::thread(&NetworkSource::run, this);
    std::unique_lock lock(mutex_);
    // The outcome is settled by the first picture, the first failure or the attempt time-out,
    // whichever comes first.
    changed_.wait(lock, [this] { return outcome_ != Outcome::pending; });
    const bool usable = outcome_ == Outcome::usable;
    lock.unlock();
    if (usable) return 0;
    // The thread is already on its way out; this joins it and closes the slots.
    stop();
    return -1;
}

FrameSlots::Frame NetworkSource::next_frame() {
    return slots_.take();
}

bool NetworkSource::give_back(int index) {
    return slots_.give_back(index);
}

void NetworkSource::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Both wake-ups come before the join: changed_ cuts short a pause of the stream thread, and
    // closing the slots releases a reader blocked in take.
    slots_.close();
    if (thread_.joinable()) thread_.join();
}

void NetworkSource::say(const std::string& line) const {
    std::FILE* stream = line.starts_with("[ERROR]") ? stderr : stdout;
    // The line may quote the camera's own words: secrets hidden, on one line of plain text.
    std::fprintf(stream, "%s\n", outside_text::one_line(redact(line, uri_.secrets)).c_str());
    std::fflush(stream);
}

void NetworkSource::settle(Outcome outcome) {
    {
        const std::lock_guard lock(mutex_);
        // The first outcome stands, so run may settle again after every picture or failure.
        if (outcome_ != Outcome::pending) return;
        outcome_ = outcome;
    }
    changed_.notify_all();
}

// Sleeps for up to span, but returns true at once when stop is called; a span of zero only reads
// the flag.
bool NetworkSource::wait_for_stop(Clock::duration span) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, span, [this] { return stopping_; });
}

void NetworkSource::publish_grey() {
    const int index = slots_.claim();
    if (index < 0) return;
    fill_grey(std::span(buffers_[index], kFrameBytes));
    slots_.publish(index);
}

void NetworkSource::run() {
    if (const auto failure = start_gstreamer()) {
        say("[ERROR] Network Camera: " + failure->reason);
        settle(Outcome::unusable);
        return;
    }
    LinkState link;
    std::unique_ptr<StreamPipeline> pipeline;
    Clock::time_point next_grey = Clock::now();
    // Decides whether a permanent failure may still end the thread, without taking the lock.
    bool settled = false;  // the stream thread's own copy of outcome_ != pending

    while (!wait_for_stop(Clock::duration::zero())) {
        // Before any failure next_attempt is the clock's epoch, so the first attempt starts
        // immediately.
        if (!pipeline && Clock::now() >= link.next_attempt()) {
            pipeline = std::make_unique<StreamPipeline>(uri_);
            link.attempt_started(Clock::now());
        }
        if (pipeline) {
            std::optional<StreamFailure> failure = pipeline->problem();
            if (!failure) {
                // The slot is claimed before asking for a picture because the pipeline writes
                // straight into the capture buffer.
                if (const int index = slots_.claim(); index >= 0) {
                    if (pipeline->next_picture(kPollStep, std::span(buffers_[index], kFrameBytes))) {
                        slots_.publish(index);
                        if (const auto line = link.frame_arrived(Clock::now(), describe(pipeline->shape()))) say(*line);
                        settle(Outcome::usable);
                        settled = true;
                    } else {
                        // Without this, each empty poll would keep a slot and the three would soon
                        // run out.
                        slots_.abandon(index);
                    }
                } else {
                    // Pauses so that the loop does not spin while no slot is free.
                    wait_for_stop(kPollStep);
                }
                // Checked after the poll, so a picture that has just arrived counts. Running out
                // of time is never permanent.
                if (auto overdue = link.overdue(Clock::now())) failure = StreamFailure{*overdue, false};
            }
            if (failure) {
                // The pipeline goes before failed reads the clock, so the time its teardown takes
                // does not shorten the retry pause.
                pipeline.reset();
                // Only the very first outcome can end the thread. Once start has returned 0, a
                // failure marked permanent is retried like the others.
                if (!settled && failure->permanent) {
                    say("[ERROR] Network Camera: " + failure->reason);
                    settle(Outcome::unusable);
                    return;
                }
                if (const auto line = link.failed(Clock::now(), failure->reason)) say(*line);
                // A first attempt that may be retried counts as usable, which lets start return 0
                // while the camera is still unreachable.
                settle(Outcome::usable);
                settled = true;
            }
        } else {
            // Capped at one poll step so that grey frames stay on time during a 1.5 s pause; a
            // retry already due gives a negative span and no wait.
            wait_for_stop(std::min<Clock::duration>(kPollStep, link.next_attempt() - Clock::now()));
        }
        // Also true while a retry is connecting, so grey frames continue until the first picture
        // arrives.
        if (link.phase() != LinkState::Phase::receiving && Clock::now() >= next_grey) {
            publish_grey();
            next_grey = Clock::now() + kGreyInterval;
        }
    }
}

}  // namespace netcam
