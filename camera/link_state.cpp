/*
 * Keeps the phase, the retry pause and the timestamps of one connection, and hands back text for
 * the caller to print. The caller reports attempt_started, then frame_arrived for each picture,
 * polls overdue, and calls failed when it gives up. Nothing here sleeps or reads a clock.
 */
#include "camera/link_state.h"

#include <algorithm>

namespace netcam {

namespace {

std::string seconds(LinkState::Clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

}  // namespace

void LinkState::attempt_started(Clock::time_point now) {
    attempting_ = true;
    received_in_attempt_ = false;
    attempt_start_ = now;
}

std::optional<std::string> LinkState::frame_arrived(Clock::time_point now, std::string_view receiving) {
    last_frame_ = now;
    received_in_attempt_ = true;
    if (phase_ == Phase::receiving) return std::nullopt;
    phase_ = Phase::receiving;
    // A stream that worked earns the short pause again, however long the outage was.
    pause_ = kFirstPause;
    return "[INFO] Network Camera: receiving " + std::string(receiving);
}

std::optional<std::string> LinkState::failed(Clock::time_point now, std::string_view reason) {
    attempting_ = false;
    received_in_attempt_ = false;
    // Uses the pause before it grows, so successive failures wait 0.5, 1, 1.5 and then 1.5 s.
    next_attempt_ = now + pause_;
    pause_ = std::min(pause_ * 2, kLongestPause);
    // The line depends on the phase being left; a failure while already down stays silent.
    const Phase was = phase_;
    phase_ = Phase::down;
    switch (was) {
        case Phase::first_attempt:
            return "[WARN] Network Camera: cannot connect: " + std::string(reason) + "; retrying";
        case Phase::receiving:
            return "[WARN] Network Camera: stream lost: " + std::string(reason) + "; reconnecting";
        case Phase::down:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> LinkState::overdue(Clock::time_point now) const {
    if (!attempting_) return std::nullopt;
    // After the first picture the limit runs from the latest one, before it from the start of the
    // attempt.
    if (received_in_attempt_) {
        if (now - last_frame_ >= kStallAfter) return "no picture for " + seconds(kStallAfter);
    } else if (now - attempt_start_ >= kAttemptTimeout) {
        return "no picture within " + seconds(kAttemptTimeout);
    }
    return std::nullopt;
}

}  // namespace netcam
