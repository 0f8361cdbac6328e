// How many objects a zone holds: the one table the zone tracker hands to MQTT and the statistics.
#pragma once

#include <string>
#include <vector>

namespace zones {

// The objects a zone holds now: all of them, and per label for every label the zone has held
// since it was configured (labels at 0 included, so a count that drops to 0 is still reported).
struct ZoneCount {
    struct Label {
        int label;  // class id
        int count;
        bool operator==(const Label&) const = default;
    };
    std::string zone;
    int all = 0;
    std::vector<Label> labels;  // in class id order
    bool operator==(const ZoneCount&) const = default;
};

}  // namespace zones
