/*
 * Tests points against polygons and checks that a polygon's outline is usable. The sign of cross,
 * which tells the side of a line a point is on, underlies the checks for crossing and doubled-back
 * edges, and its sum gives the area. contains works separately, by counting edges to the right of
 * the point. Polygons are closed implicitly: the last point joins the first.
 */
#include "zones/polygon.h"

#include <algorithm>
#include <cmath>

namespace zones {

namespace {

using config::Point;

// Twice the signed area of the triangle a, b, c: > 0 counter-clockwise, 0 on one line. Exact for
// the integer pixel coordinates files hold.
double cross(Point a, Point b, Point c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

int sign(double v) {
    return (v > 0) - (v < 0);
}

// `p`, known to be on the line through a and b, lies within their box.
bool within(Point a, Point b, Point p) {
    return p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
           p.y <= std::max(a.y, b.y);
}

// Segments a-b and c-d share at least one point.
bool segments_meet(Point a, Point b, Point c, Point d) {
    const int d1 = sign(cross(c, d, a)), d2 = sign(cross(c, d, b));
    const int d3 = sign(cross(a, b, c)), d4 = sign(cross(a, b, d));
    // Each segment's ends lie strictly on opposite sides of the other, a true crossing. Touching
    // and collinear overlap give a zero sign and are left to the next test.
    if (d1 * d2 < 0 && d3 * d4 < 0) return true;
    return (d1 == 0 && within(c, d, a)) || (d2 == 0 && within(c, d, b)) || (d3 == 0 && within(a, b, c)) ||
           (d4 == 0 && within(a, b, d));
}

}  // namespace

bool contains(const config::Polygon& polygon, Point p) {
    bool inside = false;
    const std::size_t n = polygon.size();
    // j trails i by one, starting at the last point, so the closing edge is included. An empty
    // polygon skips the loop and contains nothing.
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Point a = polygon[i], b = polygon[j];
        // The height test passes only when a.y and b.y differ, so the division is never by zero
        // and horizontal edges drop out. For a square from 0 to 10, the point (0, 5) is inside and
        // (10, 5) outside.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
}

std::optional<std::string> simple_polygon_problem(const config::Polygon& polygon) {
    const std::size_t n = polygon.size();
    if (n < 3) return "a polygon needs at least 3 points";
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = polygon[i], b = polygon[(i + 1) % n];
        // Points are numbered from 1 in the message; for the closing edge it names point 1, which
        // repeats the last.
        if (a.x == b.x && a.y == b.y) return "point " + std::to_string((i + 1) % n + 1) + " repeats the one before";
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = polygon[i], b = polygon[(i + 1) % n];
        for (std::size_t j = i + 1; j < n; ++j) {
            const Point c = polygon[j], d = polygon[(j + 1) % n];
            // The first and last edges are neighbours too, sharing point 0. With at least 3
            // points, next and wraps cannot both hold.
            const bool next = j == i + 1, wraps = i == 0 && j == n - 1;
            if (next || wraps) {
                // Neighbours share one corner; they must not run back along each other.
                const Point shared = next ? b : a, far_of_ab = next ? a : b, far_of_cd = next ? d : c;
                // On one line, a positive dot product means both far ends lie on the same side of
                // the shared corner. Going (0,0), (10,0), (5,0) gives 50, an overlap; going
                // straight on gives a negative value and is allowed.
                if (cross(far_of_ab, shared, far_of_cd) == 0 &&
                    ((far_of_cd.x - shared.x) * (far_of_ab.x - shared.x) +
                     (far_of_cd.y - shared.y) * (far_of_ab.y - shared.y)) > 0)
                    return "edges " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " overlap";
                continue;
            }
            if (segments_meet(a, b, c, d))
                return "edges " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " cross";
        }
    }
    double twice_area = 0;
    // Adds signed triangles from the origin; a 10 x 10 square gives 200 or -200, depending on its
    // direction.
    for (std::size_t i = 0; i < n; ++i) twice_area += cross(Point{0, 0}, polygon[i], polygon[(i + 1) % n]);
    if (twice_area == 0) return "the points lie on one line";
    return std::nullopt;
}

Bounds bounds_of(const config::Polygon& polygon) {
    // Needs a non-empty polygon. Starting from a real point rather than zero keeps the origin out
    // of the rectangle.
    Bounds b{polygon.front().x, polygon.front().y, polygon.front().x, polygon.front().y};
    for (const Point p : polygon) {
        b.left = std::min(b.left, p.x);
        b.right = std::max(b.right, p.x);
        b.top = std::min(b.top, p.y);
        b.bottom = std::max(b.bottom, p.y);
    }
    return b;
}

}  // namespace zones
