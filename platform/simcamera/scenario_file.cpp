/*
 * Turns the JSON script of a simulated camera into a checked Scenario, or into a message that says
 * what is wrong and where. load() reads the file and hands its text to parse(), which runs the
 * JSON reader and passes the document to script_of(); that one walks the objects and calls a
 * helper for each member. The helpers throw a Fault at the first problem, so a Scenario comes out
 * either fully checked or not at all. Faults stay inside: parse() catches them and returns their
 * text beside a null scenario.
 */
#include "platform/simcamera/scenario_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/simcamera/scene.h"

namespace sim::scenario {
namespace {

using nlohmann::json;

// Far beyond any hand-written script; stops a mistaken path such as /dev/zero.
constexpr size_t kMaxFileBytes = size_t(16) << 20;

// A fault in the script: thrown by the checks below, caught by parse().
struct Fault {
    std::string what;
};

// The unsigned case has to come first, because the JSON library counts unsigned numbers as
// integers too, and reading 9223372036854775808 as int64_t would wrap to a negative value. Here it
// gives nullopt, as do strings and numbers written with a fraction, such as 3.0.
std::optional<int64_t> integer(const json& value) {
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// The result refers into `object`, so it is valid only while the document lives. `where` is put
// straight before the text and must bring its own ": " or be empty.
const json& member(const json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) throw Fault{where + "missing \"" + key + "\""};
    return *found;
}

std::string known_classes() {
    std::string list;
    for (const scene::ObjectKind& kind : scene::kinds())
        list += (list.empty() ? "" : ", ") + std::to_string(kind.class_id);
    return list;
}

// Returns the position in scene::kinds(), not the class number itself: the painting code picks its
// colour by that position.
size_t kind_of(const json& value, const std::string& where) {
    const auto class_id = integer(value);
    if (!class_id) throw Fault{where + "\"class\" must be an integer"};
    const auto& kinds = scene::kinds();
    const auto found = std::find_if(kinds.begin(), kinds.end(),
                                    [&](const scene::ObjectKind& kind) { return kind.class_id == *class_id; });
    if (found == kinds.end())
        throw Fault{where + "unknown class " + std::to_string(*class_id) + " (known: " + known_classes() + ")"};
    return size_t(found - kinds.begin());
}

KeyFrame key_frame(const json& value, uint64_t frames, const std::string& where) {
    // The three stay empty unless the value is an array of exactly three, so the single test below
    // catches a wrong shape as well as a wrong type.
    std::optional<int64_t> numbers[3];
    if (value.is_array() && value.size() == 3)
        for (size_t i = 0; i < 3; ++i) numbers[i] = integer(value[i]);
    if (!numbers[0] || !numbers[1] || !numbers[2]) throw Fault{where + " must be [frame, cx, cy] of integers"};
    // The upper bound is exclusive: with 100 frames, key frame 99 is accepted and 100 is refused.
    if (*numbers[0] < 0 || uint64_t(*numbers[0]) >= frames)
        throw Fault{where + ": frame " + std::to_string(*numbers[0]) + " is outside [0, " + std::to_string(frames) +
                    ")"};
    for (size_t i : {1, 2})
        if (*numbers[i] < -kMaxCoordinate || *numbers[i] > kMaxCoordinate)
            throw Fault{where + ": " + (i == 1 ? "cx " : "cy ") + std::to_string(*numbers[i]) + " is outside [-" +
                        std::to_string(kMaxCoordinate) + ", " + std::to_string(kMaxCoordinate) + "]"};
    // Both coordinates are within 100000 of zero by now, so the narrowing to int loses nothing.
    return KeyFrame{uint64_t(*numbers[0]), int(*numbers[1]), int(*numbers[2])};
}

std::vector<KeyFrame> path_of(const json& value, uint64_t frames, const std::string& where) {
    if (!value.is_array()) throw Fault{where + ": \"path\" must be an array of [frame, cx, cy]"};
    if (value.empty()) throw Fault{where + ": \"path\" has no key frame"};
    std::vector<KeyFrame> path;
    for (size_t i = 0; i < value.size(); ++i) {
        const std::string at = where + ".path[" + std::to_string(i) + "]";
        const KeyFrame key = key_frame(value[i], frames, at);
        // Equal frames are refused as well as falling ones, so neighbouring key frames are at
        // least one frame apart.
        if (!path.empty() && key.frame <= path.back().frame)
            throw Fault{at + ": frame " + std::to_string(key.frame) + " does not come after frame " +
                        std::to_string(path.back().frame)};
        path.push_back(key);
    }
    return path;
}

Scenario script_of(const json& document) {
    if (!document.is_object()) throw Fault{"the top level must be an object"};
    const auto frames = integer(member(document, "frames", ""));
    if (!frames || *frames <= 0 || uint64_t(*frames) > kMaxFrames)
        throw Fault{"\"frames\" must be an integer from 1 to " + std::to_string(kMaxFrames)};
    const json& objects = member(document, "objects", "");
    if (!objects.is_array()) throw Fault{"\"objects\" must be an array"};

    Scenario scenario;
    scenario.frames = uint64_t(*frames);
    std::map<int64_t, size_t> first_with_id;
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::string where = "objects[" + std::to_string(i) + "]";
        const json& object = objects[i];
        if (!object.is_object()) throw Fault{where + " must be an object"};
        ScriptedObject scripted;
        const auto id = integer(member(object, "id", where + ": "));
        if (!id) throw Fault{where + ": \"id\" must be an integer"};
        // emplace() leaves the map alone when the id is already there and returns the earlier
        // entry. Ids 7, 8, 7 therefore report that objects[2] repeats the id of objects[0].
        if (const auto [at, fresh] = first_with_id.emplace(*id, i); !fresh)
            throw Fault{where + ": id " + std::to_string(*id) + " is already used by objects[" +
                        std::to_string(at->second) + "]"};
        scripted.id = *id;
        scripted.kind = kind_of(member(object, "class", where + ": "), where + ": ");
        // path_of() gets `where` without the colon, because it appends ".path[i]" to it.
        scripted.path = path_of(member(object, "path", where + ": "), scenario.frames, where);
        scenario.objects.push_back(std::move(scripted));
    }
    return scenario;
}

// "line L, column C" of the byte the JSON reader stopped at (1-based, as it reports).
std::string position_of(std::string_view text, size_t byte) {
    const size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
    const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + ptrdiff_t(end), '\n'));
    const size_t line_start = text.rfind('\n', end == 0 ? std::string_view::npos : end - 1);
    const size_t column = end - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Loaded parse(std::string_view text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        return {nullptr, "not JSON: syntax error at " + position_of(text, e.byte)};
    }
    try {
        return {std::make_shared<const Scenario>(script_of(document)), {}};
    } catch (const Fault& fault) {
        return {nullptr, fault.what};
    }
}

Loaded load(const std::string& path) {
    const std::string name = "scenario \"" + path + "\": ";
    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    std::string text;
    char chunk[4096];
    size_t got = 0;
    // Reading stops as soon as the limit is passed, so an endless file costs at most one chunk
    // more than kMaxFileBytes.
    while (file && text.size() <= kMaxFileBytes && (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        text.append(chunk, got);
    // fread() returns 0 at the end of the file and on failure alike; ferror() tells them apart,
    // for instance when the path is a directory that could be opened but not read.
    if (!file || std::ferror(file.get()))
        return {nullptr, name + "cannot read the file (" + std::strerror(errno) + ")"};
    if (text.size() > kMaxFileBytes)
        return {nullptr, name + "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB"};
    Loaded loaded = parse(text);
    if (!loaded.scenario) loaded.error = name + loaded.error;
    return loaded;
}

}  // namespace sim::scenario
