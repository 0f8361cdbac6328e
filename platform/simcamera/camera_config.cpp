/*
 * Parses the camera list text into one spec per entry, stopping at the first mistake. The text is
 * cut at commas, each entry at colons, and the tokens are read in order: kind, path if the kind
 * needs one, then options. Errors travel as plain strings, where empty means success, and a
 * scenario's script is loaded as part of parsing its entry.
 */
#include "platform/simcamera/camera_config.h"

#include <charconv>
#include <cstdlib>

#include "platform/simcamera/scenario_file.h"

namespace sim {
namespace {

// Keeps empty parts and always returns at least one, so callers may use front(): "a,,b" gives "a",
// "" and "b". The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<uint64_t> parse_count(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12x" stops early and is refused, as is a number too large
    // for 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Parses one entry; returns an error text, empty on success.
std::string parse_entry(std::string_view entry, CameraSpec& spec) {
    auto tokens = split(entry, ':');
    const std::string_view kind = tokens.front();
    size_t next = 1;
    if (kind == "scene") {
        spec.kind = CameraSpec::Kind::scene;
    } else if (kind == "other") {
        spec.kind = CameraSpec::Kind::other;
    } else if (kind == "image" || kind == "video" || kind == "scenario") {
        spec.kind = kind == "image"   ? CameraSpec::Kind::image
                    : kind == "video" ? CameraSpec::Kind::video
                                      : CameraSpec::Kind::scenario;
        if (tokens.size() < 2 || tokens[1].empty()) return "\"" + std::string(kind) + "\" needs a path";
        spec.path = tokens[1];
        next = 2;
    } else {
        return "unknown camera kind \"" + std::string(kind) + "\"";
    }
    for (; next < tokens.size(); ++next) {
        const std::string_view option = tokens[next];
        if (option == "nofps") {
            spec.refuse_frame_rate = true;
        } else if (option.starts_with("stall=")) {
            // Skips the six characters of "stall=". "stall=0" is a valid count, distinct from no
            // stall at all.
            spec.stall_after = parse_count(option.substr(6));
            if (!spec.stall_after) return "bad frame count in \"" + std::string(option) + "\"";
        } else {
            return "unknown camera option \"" + std::string(option) + "\"";
        }
    }
    // Loaded only after the options were accepted, so a bad option is reported without opening the
    // file.
    if (spec.kind == CameraSpec::Kind::scenario) {
        scenario::Loaded loaded = scenario::load(spec.path);
        spec.scenario = std::move(loaded.scenario);
        return loaded.error;
    }
    return {};
}

}  // namespace

CameraList parse_camera_list(std::string_view text) {
    CameraList list;
    // Without this, split() would yield one empty entry, which parse_entry() refuses as an unknown
    // kind.
    if (text.empty()) return list;
    for (std::string_view entry : split(text, ',')) {
        CameraSpec spec;
        list.error = parse_entry(entry, spec);
        if (!list.error.empty()) {
            // A failed list carries no cameras, not even the good entries before the mistake.
            list.cameras.clear();
            return list;
        }
        list.cameras.push_back(std::move(spec));
    }
    return list;
}

CameraList cameras_from_environment() {
    const char* text = std::getenv("VISICAM_SIM_CAMERAS");
    // Set but empty means no cameras; only an unset variable gives the default.
    return parse_camera_list(text ? text : "scene");
}

}  // namespace sim
