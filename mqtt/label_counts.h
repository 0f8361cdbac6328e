// Per-label counts of a frame's detections, and what of them the broker must be told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "postproc/box.h"

// Boxes per class id among the entries with prob > 0 (suppressed entries have prob 0); entries
// whose class id is outside 0..classes-1 are skipped. Any thread.
std::vector<std::uint32_t> count_labels(std::span<const detection> detections, std::size_t classes);

// The counts the broker has been told, and the changes a new frame brings. Owned by one thread.
class LabelCountState {
public:
    explicit LabelCountState(std::size_t classes);

    struct Change {
        std::size_t label;  // class id
        std::uint32_t count;
        bool first_seen;  // the label's first count ever: its discovery config goes first
        bool operator==(const Change&) const = default;
    };

    // The changes that take the told counts to `counts` (one per class id; missing ids count 0),
    // in class id order: every label whose count differs, including labels that left the view
    // (count 0). Labels never seen are not mentioned while they stay at 0. The new counts count
    // as told from here on.
    std::vector<Change> update(std::span<const std::uint32_t> counts);

    // Every label seen so far with its last count (first_seen false), in class id order: what
    // a broker that lost its retained messages is told again.
    std::vector<Change> seen() const;

private:
    std::vector<std::uint32_t> told;
    std::vector<bool> was_seen;
};
