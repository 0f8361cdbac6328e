/*
 * Turns YAML text into a CameraConfig, or into one error line with the position of the first fault
 * found. Parser starts from the defaults and overwrites what the file sets, section by section in
 * a fixed order, because later sections read what earlier ones stored. The helpers check each
 * node's kind and range as it is read. Every check reports through fail, whose exception ends the
 * parse, so a half-filled configuration never reaches the caller. parse_camera_config is where
 * these exceptions and the YAML library's own become a ParseResult.
 */
#include "config/config_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "mqtt/mqtt_topics.h"
#include "zones/polygon.h"

namespace config {

namespace {

constexpr double kMinScoreLowest = 0.1;  // lower thresholds flood the decode's suppression
constexpr int kMaxInertia = 100;
constexpr double kMaxLoiteringSeconds = 86400;
constexpr std::size_t kMaxZoneNameLength = 64;

// A fault in the file at a node.
struct FileError {
    YAML::Mark mark;
    std::string message;
};

// Ends the whole parse by throwing to parse_camera_config. The node passed decides the position
// the user sees, so give the key for a bad name and the value for a bad value.
[[noreturn]] void fail(const YAML::Node& at, std::string message) {
    throw FileError{at.Mark(), std::move(message)};
}

std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// A mapping's entries in file order, each key checked against `allowed` and against repetition.
struct Entry {
    std::string key;
    // Kept beside the text so that an error about the name itself can point at the name and not at
    // its value.
    YAML::Node key_node;
    YAML::Node value;
};

std::vector<Entry> entries(const YAML::Node& map, std::string_view where, const std::vector<std::string>& allowed) {
    std::vector<Entry> list;
    for (const auto& pair : map) {
        const YAML::Node key = pair.first;
        if (!key.IsScalar()) fail(key, std::string(where) + ": a key must be a name");
        const std::string name = key.Scalar();
        // An empty list of allowed keys accepts every name. filters and zones use this, since
        // their keys are labels and zone names, which the callers check themselves.
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            std::string expected;
            for (const std::string& a : allowed) expected += (expected.empty() ? "" : ", ") + a;
            fail(key, "unknown key " + quoted(name) + " in " + std::string(where) + " (expected " + expected + ")");
        }
        if (std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.key == name; }))
            fail(key, "duplicate key " + quoted(name) + " in " + std::string(where));
        list.push_back({name, key, pair.second});
    }
    return list;
}

void require_map(const YAML::Node& node, std::string_view what) {
    if (!node.IsMap()) fail(node, std::string(what) + " must be a mapping");
}

void require_sequence(const YAML::Node& node, std::string_view what) {
    if (!node.IsSequence()) fail(node, std::string(what) + " must be a list");
}

// Streams print up to six significant digits without trailing zeros, so limits read as 0.1 or
// 307200 in messages, where std::to_string would give 0.100000.
std::string number_text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

double number_in(const YAML::Node& node, std::string_view what, double low, double high) {
    double v = 0;
    // The range test is written as a negated "inside" so that NaN, which YAML can spell as .nan,
    // is refused: both comparisons are false for it. Testing v < low || v > high would let it
    // through.
    if (!node.IsScalar() || !YAML::convert<double>::decode(node, v) || !(v >= low && v <= high))
        fail(node, std::string(what) + " must be a number from " + number_text(low) + " to " + number_text(high));
    return v;
}

int whole_number_in(const YAML::Node& node, std::string_view what, int low, int high) {
    int v = 0;
    // The conversion must use up the whole scalar, so with limits 1 to 100 the values 0, 101 and
    // 2.5 all end in the same message.
    if (!node.IsScalar() || !YAML::convert<int>::decode(node, v) || v < low || v > high)
        fail(node,
             std::string(what) + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return v;
}

bool boolean(const YAML::Node& node, std::string_view what) {
    bool v = false;
    // The library's conversion decides the spelling, so yes/no and on/off are accepted besides
    // true/false.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, v))
        fail(node, std::string(what) + " must be true or false");
    return v;
}

// Holds the configuration while it is being filled, for a single parse. config_.labels has one
// entry per program label from the start, so an id from label_of is a valid index into it. labels_
// is only a view: the caller's names must outlive the parser.
class Parser {
public:
    explicit Parser(std::span<const std::string> labels)
        : labels_(labels), config_(CameraConfig::defaults(labels.size())) {}

    CameraConfig parse(const YAML::Node& root) {
        if (root.IsNull()) return config_;  // an empty file: every default
        if (!root.IsMap()) fail(root, "the file must be a mapping of detect, objects, masks, zones, draw_zones");
        // All top-level keys are checked here before a section is read, so a misspelt section name
        // is reported ahead of faults inside the sections.
        const std::vector<Entry> top = entries(root, "the file", {"detect", "objects", "masks", "zones", "draw_zones"});
        // detect first: the labels' min_score defaults to it, whatever the order in the file.
        for (const Entry& e : top)
            if (e.key == "detect") parse_detect(e.value);
        // objects must follow detect because parse_detect overwrites the min_score of every label.
        // With detect at 0.4 and a person filter at 0.6, person ends at 0.6 and the others at 0.4;
        // in the reverse order the filter's value would be lost.
        for (const Entry& e : top) {
            if (e.key == "objects") parse_objects(e.value);
            if (e.key == "masks") parse_masks(e.value);
            if (e.key == "draw_zones") config_.draw_zones = boolean(e.value, "draw_zones");
        }
        // zones last: their default labels are the tracked ones.
        for (const Entry& e : top)
            if (e.key == "zones") parse_zones(e.value);
        return config_;
    }

private:
    void parse_detect(const YAML::Node& node) {
        require_map(node, "detect");
        for (const Entry& e : entries(node, "detect", {"min_score"})) {
            config_.min_score = static_cast<float>(number_in(e.value, "min_score", kMinScoreLowest, 1));
            for (LabelRule& rule : config_.labels) rule.min_score = config_.min_score;
        }
    }

    // Finds the class id by comparing with each label as written and with its spaces replaced by
    // '_'. An unknown name ends in fail, which does not return, so callers can index with the
    // result unchecked.
    int label_of(const YAML::Node& node) const {
        if (!node.IsScalar()) fail(node, "a label must be a name");
        const std::string& name = node.Scalar();
        for (std::size_t id = 0; id < labels_.size(); ++id) {
            std::string underscored = labels_[id];
            std::replace(underscored.begin(), underscored.end(), ' ', '_');
            if (name == labels_[id] || name == underscored) return static_cast<int>(id);
        }
        fail(node, "unknown label " + quoted(name));
    }

    void parse_objects(const YAML::Node& node) {
        require_map(node, "objects");
        const std::vector<Entry> list = entries(node, "objects", {"track", "filters"});
        // track is handled in a pass of its own because parse_filters refuses labels that are not
        // tracked, and the file may put filters first.
        for (const Entry& e : list) {
            if (e.key != "track") continue;
            require_sequence(e.value, "track");
            if (e.value.size() == 0) fail(e.value, "track must name at least one label");
            // Labels are tracked by default, so the flags are cleared before the listed ones are
            // set: track: [car] leaves car alone switched on.
            for (LabelRule& rule : config_.labels) rule.tracked = false;
            for (const YAML::Node& label : e.value)
                config_.labels[static_cast<std::size_t>(label_of(label))].tracked = true;
        }
        for (const Entry& e : list)
            if (e.key == "filters") parse_filters(e.value);
    }

    void parse_filters(const YAML::Node& node) {
        require_map(node, "filters");
        for (const Entry& e : entries(node, "filters", {})) {
            const int id = label_of(e.key_node);
            LabelRule& rule = config_.labels[static_cast<std::size_t>(id)];
            if (!rule.tracked) fail(e.key_node, "filters for " + quoted(e.key) + ", which objects.track does not list");
            require_map(e.value, "filters." + e.key);
            rule.filtered = true;
            // These remember where the upper limits stand in the file, for the error position.
            // They point into fields, which stays unchanged until the checks below are done.
            const YAML::Node* max_area = nullptr;
            const YAML::Node* max_ratio = nullptr;
            const std::vector<Entry> fields =
                entries(e.value, "filters." + e.key, {"min_score", "min_area", "max_area", "min_ratio", "max_ratio"});
            for (const Entry& f : fields) {
                if (f.key == "min_score")
                    rule.min_score = static_cast<float>(number_in(f.value, f.key, kMinScoreLowest, 1));
                if (f.key == "min_area") rule.min_area = number_in(f.value, f.key, 0, kMaxArea);
                if (f.key == "max_area") rule.max_area = number_in(f.value, f.key, 0, kMaxArea), max_area = &f.value;
                if (f.key == "min_ratio") rule.min_ratio = number_in(f.value, f.key, 0, kMaxRatio);
                if (f.key == "max_ratio")
                    rule.max_ratio = number_in(f.value, f.key, 0, kMaxRatio), max_ratio = &f.value;
            }
            // Compared only after all fields are read, since the minimum may come after the
            // maximum. Without a max_area the limit is infinity and no minimum can exceed it.
            // Equal limits pass; min_area 1500 with max_area 1000 fails at the position of the
            // 1000.
            if (max_area && rule.min_area > rule.max_area) fail(*max_area, "max_area is below min_area");
            if (max_ratio && rule.min_ratio > rule.max_ratio) fail(*max_ratio, "max_ratio is below min_ratio");
        }
    }

    // Checks each point's form and range first, then the shape as a whole. The limits are
    // inclusive, so x = 640 and y = 480 are allowed and a polygon can reach the frame's edge.
    static Polygon polygon(const YAML::Node& node, std::string_view what) {
        require_sequence(node, what);
        Polygon points;
        for (const YAML::Node& point : node) {
            if (!point.IsSequence() || point.size() != 2) fail(point, "a point must be [x, y]");
            points.push_back({number_in(point[0], "x", 0, kFrameWidth), number_in(point[1], "y", 0, kFrameHeight)});
        }
        // A fault of the shape belongs to no single point, so it is reported at the start of the
        // list.
        if (const auto problem = zones::simple_polygon_problem(points)) fail(node, std::string(what) + ": " + *problem);
        return points;
    }

    void parse_masks(const YAML::Node& node) {
        require_sequence(node, "masks");
        for (const YAML::Node& mask : node) config_.masks.push_back(polygon(mask, "mask"));
    }

    void check_zone_name(const YAML::Node& key, const std::string& name) const {
        const bool plain =
            !name.empty() && name.size() <= kMaxZoneNameLength && std::all_of(name.begin(), name.end(), [](char c) {
                // Explicit ranges keep the test independent of the locale. "drive_2" passes,
                // "Drive-2" fails on the capital and the hyphen.
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            });
        // The 64 in this text is written out, so it has to change together with
        // kMaxZoneNameLength.
        if (!plain) fail(key, "zone name " + quoted(name) + " must be 1 to 64 lower-case letters, digits and _");
        // Its counts go to visicam/<name>/<zone>/<label> (MQTT): nothing of the camera's may be there.
        if (zone_name_clashes(name, labels_))
            fail(key, "zone name " + quoted(name) + " is taken by a topic of the camera");
    }

    void parse_zones(const YAML::Node& node) {
        require_map(node, "zones");
        for (const Entry& e : entries(node, "zones", {})) {
            check_zone_name(e.key_node, e.key);
            require_map(e.value, "zone " + quoted(e.key));
            Zone zone;
            zone.name = e.key;
            zone.labels.resize(labels_.size());
            // The default set is copied from the tracked flags, which is why objects must already
            // be parsed. An objects list in the zone replaces it.
            for (std::size_t id = 0; id < labels_.size(); ++id) zone.labels[id] = config_.labels[id].tracked;
            bool has_coordinates = false;
            for (const Entry& f :
                 entries(e.value, "zone " + quoted(e.key), {"coordinates", "objects", "inertia", "loitering_time"})) {
                if (f.key == "coordinates") zone.coordinates = polygon(f.value, "coordinates"), has_coordinates = true;
                if (f.key == "objects") zone_objects(f.value, zone);
                if (f.key == "inertia") zone.inertia = whole_number_in(f.value, f.key, 1, kMaxInertia);
                if (f.key == "loitering_time") zone.loitering_time = number_in(f.value, f.key, 0, kMaxLoiteringSeconds);
            }
            // Coordinates are the one zone field without a default. There is no node to point at
            // when they are absent, so the error stands at the zone's name.
            if (!has_coordinates) fail(e.key_node, "zone " + quoted(e.key) + " needs coordinates");
            config_.zones.push_back(std::move(zone));
        }
    }

    // Replaces the zone's default labels with the listed ones. With person and car tracked,
    // objects: [car] clears both flags and sets car again. Refusing untracked labels keeps a
    // zone's set within the tracked set.
    void zone_objects(const YAML::Node& node, Zone& zone) const {
        require_sequence(node, "objects");
        if (node.size() == 0) fail(node, "objects must name at least one label");
        std::fill(zone.labels.begin(), zone.labels.end(), false);
        for (const YAML::Node& label : node) {
            const auto id = static_cast<std::size_t>(label_of(label));
            if (!config_.labels[id].tracked) fail(label, "label " + quoted(label.Scalar()) + " is not tracked");
            zone.labels[id] = true;
        }
    }

    std::span<const std::string> labels_;
    CameraConfig config_;
};

std::string position(std::string_view file, const YAML::Mark& mark) {
    if (mark.is_null()) return std::string(file);
    return std::string(file) + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
}

}  // namespace

ParseResult parse_camera_config(std::string_view text, std::string_view file_name,
                                std::span<const std::string> labels) {
    try {
        const YAML::Node root = YAML::Load(std::string(text));
        return {std::make_shared<const CameraConfig>(Parser(labels).parse(root)), {}};
    } catch (const FileError& error) {
        return {nullptr, position(file_name, error.mark) + ": " + error.message};
    } catch (const YAML::Exception& error) {
        // Uses msg because what() already has the position in its text, which would then appear
        // twice.
        return {nullptr, position(file_name, error.mark) + ": " + error.msg};
    }
}

ParseResult load_camera_config(const std::string& path, std::span<const std::string> labels) {
    std::ifstream in(path, std::ios::binary);
    // No YAML has been parsed at this point, so the error names only the path and the system's
    // reason.
    if (!in) return {nullptr, path + ": cannot open: " + std::strerror(errno)};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return {nullptr, path + ": cannot read: " + std::strerror(errno)};
    return parse_camera_config(text, path, labels);
}

std::string summary(const CameraConfig& config, std::span<const std::string> labels) {
    const auto plural = [](std::size_t n, const char* word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    std::string text = plural(config.zones.size(), "zone") + ", " + plural(config.masks.size(), "mask");
    std::string filtered;
    // Names appear in class id order, not in the file's order, and the loop stops at the shorter
    // of the two lists. With no filtered label the whole "filters for" part is left out.
    for (std::size_t id = 0; id < config.labels.size() && id < labels.size(); ++id)
        if (config.labels[id].filtered) filtered += (filtered.empty() ? "" : ", ") + labels[id];
    if (!filtered.empty()) text += ", filters for " + filtered;
    return text;
}

}  // namespace config
