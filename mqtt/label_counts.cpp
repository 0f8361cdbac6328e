/*
 * Counts a frame's detections per class id and reduces the counts to what changed since the
 * previous update. That call also records the changes as told, so a caller that loses them gets
 * them again only through seen().
 */
#include "mqtt/label_counts.h"

std::vector<std::uint32_t> count_labels(std::span<const detection> detections, std::size_t classes) {
    std::vector<std::uint32_t> counts(classes, 0);
    for (const detection& d : detections) {
        // The negated test also skips a NaN prob.
        if (!(d.prob > 0) || d.c < 0 || static_cast<std::size_t>(d.c) >= classes) continue;
        ++counts[static_cast<std::size_t>(d.c)];
    }
    return counts;
}

LabelCountState::LabelCountState(std::size_t classes) : told(classes, 0), was_seen(classes, false) {}

std::vector<LabelCountState::Change> LabelCountState::update(std::span<const std::uint32_t> counts) {
    std::vector<Change> changes;
    for (std::size_t label = 0; label < told.size(); ++label) {
        const std::uint32_t count = label < counts.size() ? counts[label] : 0;
        if (count == told[label]) continue;
        // Must read was_seen before it is set below; counts 0, 2, 0 give first_seen true, then
        // false.
        changes.push_back({label, count, !was_seen[label]});
        told[label] = count;
        was_seen[label] = true;
    }
    return changes;
}

std::vector<LabelCountState::Change> LabelCountState::seen() const {
    std::vector<Change> all;
    for (std::size_t label = 0; label < told.size(); ++label)
        if (was_seen[label]) all.push_back({label, told[label], false});
    return all;
}
