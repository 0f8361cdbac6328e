// The motion model of one track: a constant-velocity Kalman filter (OpenCV's cv::KalmanFilter)
// over the box centre and size, state [cx, cy, w, h, vcx, vcy, vw, vh] in pixels and pixels per
// second, measurement [cx, cy, w, h]. Frames come at uneven intervals, so every prediction takes
// its own time step. Noise scales with the box height, as larger boxes jitter by more pixels.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/video/tracking.hpp>

#include "postproc/box.h"

namespace track {

class BoxMotion {
public:
    // Starts at `box` with zero velocity at time `t_ns`.
    BoxMotion(const Box& box, std::int64_t t_ns);

    // Moves the state to time `t_ns` (no-op when it is not later than the state's time).
    void predict_to(std::int64_t t_ns);
    // Folds in a measured box at the state's time (call predict_to first).
    void correct(const Box& box);

    Box box() const;                        // the state's box (size at least 1 px)
    Box box_at(std::int64_t t_ns) const;    // the box extrapolated to t_ns, state unchanged
    std::array<float, 2> velocity() const;  // centre velocity, px/s
    std::int64_t time_ns() const { return t_ns_; }

private:
    cv::KalmanFilter filter_;
    std::int64_t t_ns_;
};

}  // namespace track
