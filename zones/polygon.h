// Plane geometry of the configuration's polygons. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "config/camera_config.h"

namespace zones {

// Whether `p` lies inside `polygon` (even-odd rule, crossing count of a ray to the right). Points
// exactly on an edge are decided by that count's half-open rule: two polygons sharing an edge
// never both hold such a point.
bool contains(const config::Polygon& polygon, config::Point p);

// Why `polygon` is not a simple polygon with area, or nothing: fewer than 3 points, two edges
// that cross or touch other than at their shared corner, or every point on one line.
std::optional<std::string> simple_polygon_problem(const config::Polygon& polygon);

// The smallest axis-aligned rectangle holding `polygon`, for a quick rejection before contains.
struct Bounds {
    double left, top, right, bottom;
    bool holds(config::Point p) const { return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom; }
};
Bounds bounds_of(const config::Polygon& polygon);

}  // namespace zones
