/*
 * Turns detections into tracks by passing lists of indexes through rounds of matching. update
 * predicts the tracks first, because match_round compares and corrects at the filters' current
 * time, then groups detections by score and tracks by whether they have an id. match_round writes
 * matches into tracks_ and shrinks the detection list it is given, so what the rounds leave of the
 * high-score list starts new tracks. The groups hold positions in tracks_, so it must not grow or
 * shrink until the rounds are over.
 */
#include "track/tracker.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "track/assignment.h"

namespace track {

const char* state_name(TrackState state) {
    return state == TrackState::tracked ? "tracked" : "lost";
}

namespace {

constexpr float kLostPreference = 0.8f;

bool usable(const detection& d) {
    // A NaN prob already fails the first comparison; isfinite is needed there for infinity.
    // Positive sides keep the area ratio in similarity meaningful.
    return d.prob > 0 && std::isfinite(d.prob) && std::isfinite(d.bbox.x) && std::isfinite(d.bbox.y) &&
           std::isfinite(d.bbox.w) && std::isfinite(d.bbox.h) && d.bbox.w > 0 && d.bbox.h > 0;
}

}  // namespace

Tracker::Tracker(TrackerConfig config, std::vector<std::string> labels, TrackIdSource ids)
    : config_(config), labels_(std::move(labels)), ids_(std::move(ids)) {}

float Tracker::similarity(const Track& t, const Box& predicted, const detection& d, bool gate) const {
    if (t.class_id != d.c) return 0;  // a person never takes over a car's track
    // Far apart (no overlap, and beyond the gate's reach): the common case, decided cheaply.
    const float reach = gate ? config_.reacquire_gate * std::sqrt(predicted.w * predicted.h) : 0.0f;
    // Beyond this distance on either axis the boxes cannot overlap and the centres are farther
    // apart than reach, so both measures below would give nothing. Without the gate, widths 40 and
    // 60 rule out centres over 50 px apart in x.
    if (std::abs(d.bbox.x - predicted.x) > (d.bbox.w + predicted.w) * 0.5f + reach ||
        std::abs(d.bbox.y - predicted.y) > (d.bbox.h + predicted.h) * 0.5f + reach) {
        return 0;
    }
    float s = box_iou(predicted, d.bbox);
    if (!std::isfinite(s)) s = 0;
    if (gate) {
        // An object that comes back from behind something is often offset from the prediction by
        // more than IoU tolerates; accept it near the predicted centre at a similar size.
        const float area_ratio = (d.bbox.w * d.bbox.h) / (predicted.w * predicted.h);
        if (area_ratio > 1.0f / 3 && area_ratio < 3.0f) {
            const float distance = std::hypot(d.bbox.x - predicted.x, d.bbox.y - predicted.y);
            // With a predicted box of 100 x 100 and a gate of 1, reach is 100 px: a centre 30 px
            // off gives 0.7, which the lost factor turns into 0.56.
            s = std::max(s, 1.0f - distance / reach);
        }
    }
    // A track seen in the previous frame wins a tie against a lost one: where two objects cross,
    // the lost one's prediction can lie exactly on the visible one.
    return t.lost ? s * kLostPreference : s;
}

void Tracker::match_round(const std::vector<std::size_t>& rows, std::vector<std::size_t>& cols,
                          const std::vector<detection>& detections, float least, bool gate, std::int64_t t_ns) {
    if (rows.empty() || cols.empty()) return;
    const int r = static_cast<int>(rows.size());
    const int c = static_cast<int>(cols.size());
    scratch_similarity_.assign(rows.size() * cols.size(), 0.0f);
    for (int i = 0; i < r; ++i) {
        const Track& t = tracks_[rows[i]];
        const Box predicted = t.motion.box();
        for (int j = 0; j < c; ++j) {
            // Row-major, one row per track. t.lost still describes the previous frame here, since
            // update rewrites it only after the rounds.
            scratch_similarity_[static_cast<std::size_t>(i) * c + j] =
                similarity(t, predicted, detections[cols[j]], gate && t.lost);
        }
    }
    const std::vector<int> match = assign_max_similarity(scratch_similarity_, r, c, least);
    std::vector<bool> taken(cols.size(), false);
    for (int i = 0; i < r; ++i) {
        if (match[i] < 0) continue;
        Track& t = tracks_[rows[i]];
        const detection& d = detections[cols[match[i]]];
        t.motion.correct(d.bbox);
        t.detected = d.bbox;
        t.score = d.prob;
        t.last_seen_ns = t_ns;
        t.matched = true;
        ++t.hits;
        taken[match[i]] = true;
    }
    // Compacts cols in place and in order, so the caller's list holds just the detections still
    // free for a later round.
    std::size_t keep = 0;
    for (std::size_t j = 0; j < cols.size(); ++j) {
        if (!taken[j]) cols[keep++] = cols[j];
    }
    cols.resize(keep);
}

const std::vector<TrackedObject>& Tracker::update(const std::vector<detection>& detections, std::int64_t capture_ns) {
    // Time never runs backwards from here on, so the age t_ns - last_seen_ns cannot become
    // negative.
    const std::int64_t t_ns = std::max(capture_ns, last_frame_ns_);
    last_frame_ns_ = t_ns;

    for (Track& t : tracks_) {
        t.motion.predict_to(t_ns);
        t.matched = false;
        // Only tentative tracks age in frames; the count serves the confirmation window alone.
        if (t.id.empty()) ++t.frames;
    }

    std::vector<std::size_t> high, low;
    for (std::size_t i = 0; i < detections.size(); ++i) {
        const detection& d = detections[i];
        if (!usable(d) || d.prob < config_.low_score) continue;
        (d.prob >= config_.high_score ? high : low).push_back(i);
    }

    std::vector<std::size_t> confirmed, tentative;
    for (std::size_t i = 0; i < tracks_.size(); ++i) (tracks_[i].id.empty() ? tentative : confirmed).push_back(i);

    match_round(confirmed, high, detections, config_.match_iou, true, t_ns);
    std::vector<std::size_t> still_tracked;
    // Leaves out tracks that were already lost before this frame: a low-score detection can hold
    // on to a visible track but not bring back a lost one.
    for (const std::size_t i : confirmed) {
        const Track& t = tracks_[i];
        if (!t.matched && !t.lost) still_tracked.push_back(i);
    }
    match_round(still_tracked, low, detections, config_.low_match_iou, false, t_ns);
    match_round(tentative, high, detections, config_.low_match_iou, false, t_ns);

    // Confirm, or drop, tentative tracks; drop confirmed ones lost for too long.
    std::erase_if(tracks_, [&](Track& t) {
        if (t.id.empty()) {
            if (t.hits >= config_.confirm_hits) {
                t.id = ids_.next();
                return false;
            }
            // Drops the track when even a match in each remaining frame of the window would not be
            // enough. With 3 hits in 5 frames, one hit after 3 frames can still reach 1 + 2 = 3,
            // but after 4 frames only 1 + 1 = 2.
            return t.hits + (config_.confirm_window - t.frames) < config_.confirm_hits;
        }
        t.lost = !t.matched;
        return t.lost && t_ns - t.last_seen_ns > config_.lost_limit_ns;
    });

    // Runs after the erase, so a new track is not judged in the frame that creates it. Appending
    // keeps tracks_ in starting order.
    for (const std::size_t i : high) {
        const detection& d = detections[i];
        Track t{BoxMotion(d.bbox, t_ns), {}, d.c, d.prob, t_ns, t_ns};
        t.detected = d.bbox;
        // A track starts with one hit, so confirm_hits of 1 gives it an id, and a place in the
        // output, at once.
        if (t.hits >= config_.confirm_hits) t.id = ids_.next();
        tracks_.push_back(std::move(t));
    }

    // Entries are overwritten in place, so their strings keep their storage between frames.
    std::size_t count = 0;
    std::size_t in_view = 0;
    for (const Track& t : tracks_) {
        if (t.id.empty()) continue;
        if (count == out_.size()) out_.emplace_back();
        TrackedObject& o = out_[count++];
        o.id = t.id;
        if (t.class_id >= 0 && static_cast<std::size_t>(t.class_id) < labels_.size()) {
            o.label = labels_[t.class_id];
        } else {
            o.label = std::to_string(t.class_id);
        }
        o.class_id = t.class_id;
        o.score = t.score;
        o.box = corners_of(t.motion.box());
        o.detected = t.detected;
        o.velocity = t.motion.velocity();
        o.state = t.matched ? TrackState::tracked : TrackState::lost;
        o.first_seen_ns = t.first_seen_ns;
        o.last_seen_ns = t.last_seen_ns;
        if (t.matched) ++in_view;
    }
    // Cuts off entries left from a frame with more confirmed tracks.
    out_.resize(count);
    // Relaxed order is enough because readers take the number alone and no other data through it.
    in_view_.store(in_view, std::memory_order_relaxed);
    return out_;
}

std::optional<Corners> Tracker::box_at(std::string_view id, std::int64_t t_ns) const {
    for (const Track& t : tracks_) {
        // The empty-id test keeps an empty `id` from matching a tentative track.
        if (!t.id.empty() && t.id == id) return corners_of(t.motion.box_at(t_ns));
    }
    return std::nullopt;
}

}  // namespace track
