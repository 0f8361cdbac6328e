#include "track/box_motion.h"

#include <algorithm>

namespace track {
namespace {

constexpr int kState = 8;
constexpr int kMeasured = 4;
// Standard deviations as fractions of the box height: a measurement's error, and the random
// change per second of position and of velocity (a walker can turn within a second).
constexpr float kMeasureStd = 0.05f;
constexpr float kPositionNoise = 0.05f;
constexpr float kVelocityNoise = 0.6f;
// Initial velocity uncertainty: up to about two box heights a second.
constexpr float kInitialVelocityStd = 2.0f;

float square(float v) {
    return v * v;
}

Box to_box(const cv::Mat& state) {
    return Box{state.at<float>(0), state.at<float>(1), std::max(1.0f, state.at<float>(2)),
               std::max(1.0f, state.at<float>(3))};
}

}  // namespace

BoxMotion::BoxMotion(const Box& box, std::int64_t t_ns) : filter_(kState, kMeasured, 0, CV_32F), t_ns_(t_ns) {
    filter_.statePost = (cv::Mat_<float>(kState, 1) << box.x, box.y, box.w, box.h, 0, 0, 0, 0);
    filter_.statePre = filter_.statePost.clone();
    cv::setIdentity(filter_.measurementMatrix);
    const float h = std::max(1.0f, box.h);
    cv::Mat p = cv::Mat::zeros(kState, kState, CV_32F);
    for (int i = 0; i < 4; ++i) p.at<float>(i, i) = square(2 * kMeasureStd * h);
    for (int i = 4; i < 8; ++i) p.at<float>(i, i) = square(kInitialVelocityStd * h);
    filter_.errorCovPost = p;
    cv::setIdentity(filter_.transitionMatrix);
    filter_.processNoiseCov = cv::Mat::zeros(kState, kState, CV_32F);
}

void BoxMotion::predict_to(std::int64_t t_ns) {
    if (t_ns <= t_ns_) return;
    const float dt = static_cast<float>(t_ns - t_ns_) * 1e-9f;
    t_ns_ = t_ns;
    for (int i = 0; i < 4; ++i) filter_.transitionMatrix.at<float>(i, i + 4) = dt;
    const float h = std::max(1.0f, filter_.statePost.at<float>(3));
    // In place: the filter's matrices keep their storage from frame to frame.
    for (int i = 0; i < 4; ++i) filter_.processNoiseCov.at<float>(i, i) = square(kPositionNoise * h) * dt;
    for (int i = 4; i < 8; ++i) filter_.processNoiseCov.at<float>(i, i) = square(kVelocityNoise * h) * dt;
    // OpenCV's predict also copies the prediction into statePost, so a track without a
    // measurement in this frame reads its predicted box.
    filter_.predict();
}

void BoxMotion::correct(const Box& box) {
    const float h = std::max(1.0f, filter_.statePre.at<float>(3));
    cv::setIdentity(filter_.measurementNoiseCov, cv::Scalar::all(square(kMeasureStd * h)));
    const cv::Matx41f measured(box.x, box.y, box.w, box.h);
    filter_.correct(cv::Mat(measured));
}

Box BoxMotion::box() const {
    return to_box(filter_.statePost);
}

Box BoxMotion::box_at(std::int64_t t_ns) const {
    const cv::Mat& s = filter_.statePost;
    const float dt = static_cast<float>(t_ns - t_ns_) * 1e-9f;
    return Box{s.at<float>(0) + s.at<float>(4) * dt, s.at<float>(1) + s.at<float>(5) * dt,
               std::max(1.0f, s.at<float>(2) + s.at<float>(6) * dt),
               std::max(1.0f, s.at<float>(3) + s.at<float>(7) * dt)};
}

std::array<float, 2> BoxMotion::velocity() const {
    return {filter_.statePost.at<float>(4), filter_.statePost.at<float>(5)};
}

}  // namespace track
