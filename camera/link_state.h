// When the network camera connects, gives up on a stream and tries again, and which of those
// events deserve a line: one per change of state (connecting -> receiving -> lost -> receiving
// ...), none per failed attempt. Pure bookkeeping, driven by the stream thread with the time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace netcam {

class LinkState {
public:
    using Clock = std::chrono::steady_clock;

    enum class Phase {
        first_attempt,  // never received anything yet, no failure yet
        receiving,      // frames arrive
        down,           // the last attempt or stream failed; waiting to try again or trying
    };

    // A stream that sends nothing for this long is given up (a 1 frame/s camera stays up).
    static constexpr Clock::duration kStallAfter = std::chrono::seconds(2);
    // An attempt that has produced no picture after this long is given up.
    static constexpr Clock::duration kAttemptTimeout = std::chrono::seconds(5);
    // Pause before the first retry; it doubles after every failed attempt up to kLongestPause,
    // short enough that a camera back from a restart is picked up within about 3 s.
    static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(500);
    static constexpr Clock::duration kLongestPause = std::chrono::milliseconds(1500);

    Phase phase() const { return phase_; }
    // Whether an attempt is under way.
    bool attempting() const { return attempting_; }
    // When the next attempt is due (now when none has failed yet).
    Clock::time_point next_attempt() const { return next_attempt_; }

    void attempt_started(Clock::time_point now);
    // A picture arrived. The line to print when it ends a first attempt or an outage, saying what
    // arrives (`receiving`, e.g. "1280x720 at 30 fps").
    std::optional<std::string> frame_arrived(Clock::time_point now, std::string_view receiving);
    // The attempt or the stream failed. The line to print when this is news: the first failure
    // of the first attempt, or the loss of a stream that was received.
    std::optional<std::string> failed(Clock::time_point now, std::string_view reason);
    // Why the current attempt or stream should be given up now (stalled, or nothing arrived in
    // time), or nullopt.
    std::optional<std::string> overdue(Clock::time_point now) const;

private:
    Phase phase_ = Phase::first_attempt;
    bool attempting_ = false;
    bool received_in_attempt_ = false;
    Clock::time_point attempt_start_{};
    Clock::time_point last_frame_{};
    Clock::time_point next_attempt_{};
    Clock::duration pause_ = kFirstPause;
};

}  // namespace netcam
