// Scripted scenarios: how their files are checked, and the truth lines and pictures they give. The
// truth is what trackers are tested against, so it is checked against the delivered pixels.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simcamera/camera_config.h"
#include "platform/simcamera/scenario.h"
#include "platform/simcamera/scene.h"
#include "platform/simcamera/yuyv_encode.h"
#include "tests/app/program_run.h"

namespace {

using nlohmann::json;
using sim::scene::kFrameHeight;
using sim::scene::kFrameWidth;

// ---- Files ---------------------------------------------------------------------------------

struct FileCase {
    // Also becomes the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // What is put at the path before the camera list is read: a file with text, nothing, or a
    // directory.
    enum class Is { file, missing, directory } is;
    std::string text;
    std::string fault;   // after "scenario \"PATH\": "; empty for a good file
    size_t objects = 0;  // of a good file
};

// Without this gtest would print a failing case as raw bytes.
std::ostream& operator<<(std::ostream& out, const FileCase& c) {
    return out << c.name;
}

// Each row of the table below becomes one test with its own directory and path.
class ScenarioFile : public ::testing::TestWithParam<FileCase> {};

// The file goes through the camera list, where VISICAM_SIM_CAMERAS reads it.
TEST_P(ScenarioFile, IsTakenOrRefusedWithItsFault) {
    const FileCase& c = GetParam();
    const app_test::WorkDir dir;
    const std::string path = dir.file("scenario.json");
    // For Is::missing neither line acts, and the path stays absent.
    if (c.is == FileCase::Is::file) std::ofstream(path) << c.text;
    if (c.is == FileCase::Is::directory) std::filesystem::create_directory(path);

    // The plain scene in front makes the scenario entry number 1 and shows that a fault also
    // discards the good camera before it.
    const sim::CameraList list = sim::parse_camera_list("scene,scenario:" + path);
    if (!c.fault.empty()) {
        EXPECT_EQ(list.error, "scenario \"" + path + "\": " + c.fault);
        EXPECT_TRUE(list.cameras.empty());
        return;
    }
    ASSERT_EQ(list.error, "");
    ASSERT_EQ(list.cameras.size(), 2u);
    const sim::CameraSpec& spec = list.cameras[1];
    EXPECT_EQ(spec.kind, sim::CameraSpec::Kind::scenario);
    EXPECT_EQ(spec.path, path);
    // The script is parsed while the list is read; a good entry already carries it, and nothing
    // has to load the path again.
    ASSERT_NE(spec.scenario, nullptr);
    EXPECT_EQ(spec.scenario->objects.size(), c.objects);
}

using Is = FileCase::Is;
// Ending of the fault for an unknown class. It lists the accepted class ids, so a change to the
// scene's kinds changes this text.
const std::string kKnown = " (known: 0, 2, 16, 39, 41, 62)";

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioFile,
    ::testing::Values(
        FileCase{"no_objects", Is::file, R"({"frames": 1, "objects": []})", "", 0},
        FileCase{"comments_and_single_key_frames", Is::file,
                 R"({"comment": "two", "frames": 30, "objects": [
                     {"id": -3, "class": 62, "comment": "tv", "path": [[29, -100, 600]]},
                     {"id": 4, "class": 62, "path": [[0, 0, 0], [1, 100000, -100000]]}]})",
                 "", 2},
        FileCase{"not_json", Is::file, "{\"frames\": 30,\n \"objects\": [}",
                 "not JSON: syntax error at line 2, column 14"},
        FileCase{"empty", Is::file, "", "not JSON: syntax error at line 1, column 1"},
        FileCase{"top_level_array", Is::file, "[]", "the top level must be an object"},
        FileCase{"no_frames", Is::file, R"({"objects": []})", "missing \"frames\""},
        FileCase{"frames_a_string", Is::file, R"({"frames": "30", "objects": []})",
                 "\"frames\" must be an integer from 1 to 1000000000"},
        FileCase{"frames_zero", Is::file, R"({"frames": 0, "objects": []})",
                 "\"frames\" must be an integer from 1 to 1000000000"},
        FileCase{"frames_negative", Is::file, R"({"frames": -5, "objects": []})",
                 "\"frames\" must be an integer from 1 to 1000000000"},
        FileCase{"frames_a_fraction", Is::file, R"({"frames": 2.5, "objects": []})",
                 "\"frames\" must be an integer from 1 to 1000000000"},
        FileCase{"frames_too_many", Is::file, R"({"frames": 1000000001, "objects": []})",
                 "\"frames\" must be an integer from 1 to 1000000000"},
        FileCase{"no_objects_key", Is::file, R"({"frames": 30})", "missing \"objects\""},
        FileCase{"objects_not_a_list", Is::file, R"({"frames": 30, "objects": {}})", "\"objects\" must be an array"},
        FileCase{"object_not_an_object", Is::file, R"({"frames": 30, "objects": [3]})", "objects[0] must be an object"},
        FileCase{"no_id", Is::file, R"({"frames": 30, "objects": [{"class": 0, "path": [[0, 0, 0]]}]})",
                 "objects[0]: missing \"id\""},
        FileCase{"id_a_string", Is::file,
                 R"({"frames": 30, "objects": [{"id": "7", "class": 0, "path": [[0, 0, 0]]}]})",
                 "objects[0]: \"id\" must be an integer"},
        FileCase{"duplicate_ids", Is::file,
                 R"({"frames": 30, "objects": [{"id": 7, "class": 0, "path": [[0, 0, 0]]},
                     {"id": 8, "class": 2, "path": [[0, 0, 0]]}, {"id": 7, "class": 2, "path": [[0, 0, 0]]}]})",
                 "objects[2]: id 7 is already used by objects[0]"},
        FileCase{"no_class", Is::file, R"({"frames": 30, "objects": [{"id": 1, "path": [[0, 0, 0]]}]})",
                 "objects[0]: missing \"class\""},
        FileCase{"class_a_name", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": "person", "path": [[0, 0, 0]]}]})",
                 "objects[0]: \"class\" must be an integer"},
        FileCase{"unknown_class", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[0, 0, 0]]},
                     {"id": 2, "class": 5, "path": [[0, 0, 0]]}]})",
                 "objects[1]: unknown class 5" + kKnown},
        FileCase{"no_path", Is::file, R"({"frames": 30, "objects": [{"id": 1, "class": 0}]})",
                 "objects[0]: missing \"path\""},
        FileCase{"path_not_a_list", Is::file, R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": {}}]})",
                 "objects[0]: \"path\" must be an array of [frame, cx, cy]"},
        FileCase{"path_without_key_frames", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": []}]})",
                 "objects[0]: \"path\" has no key frame"},
        FileCase{"key_frame_too_short", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[0, 0, 0], [4, 10]]}]})",
                 "objects[0].path[1] must be [frame, cx, cy] of integers"},
        FileCase{"key_frame_not_a_list", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [0, 0, 0]}]})",
                 "objects[0].path[0] must be [frame, cx, cy] of integers"},
        FileCase{"key_frame_with_a_fraction", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[0, 1.5, 0]]}]})",
                 "objects[0].path[0] must be [frame, cx, cy] of integers"},
        FileCase{"key_frame_at_frames", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[0, 0, 0], [30, 0, 0]]}]})",
                 "objects[0].path[1]: frame 30 is outside [0, 30)"},
        FileCase{"key_frame_negative", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[-1, 0, 0]]}]})",
                 "objects[0].path[0]: frame -1 is outside [0, 30)"},
        FileCase{"key_frames_out_of_order", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[0, 0, 0], [20, 0, 0], [10, 0, 0]]}]})",
                 "objects[0].path[2]: frame 10 does not come after frame 20"},
        FileCase{"key_frame_repeated", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[5, 0, 0], [5, 10, 0]]}]})",
                 "objects[0].path[1]: frame 5 does not come after frame 5"},
        FileCase{"centre_far_away", Is::file,
                 R"({"frames": 30, "objects": [{"id": 1, "class": 0, "path": [[0, 0, -100001]]}]})",
                 "objects[0].path[0]: cy -100001 is outside [-100000, 100000]"},
        FileCase{"missing_file", Is::missing, "", "cannot read the file (No such file or directory)"},
        FileCase{"a_directory", Is::directory, "", "cannot read the file (Is a directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A scenario entry takes the same options as a plain scene, split off at the colons behind the
// path. The word "scenario" alone is an error.
TEST(ScenarioCameraList, TakesTheCameraOptionsAfterThePath) {
    const std::string path = std::string(VISICAM_SOURCE_DIR) + "/tools/scenarios/crossing.json";
    const sim::CameraList list = sim::parse_camera_list("scenario:" + path + ":stall=5:nofps");
    ASSERT_EQ(list.error, "");
    ASSERT_EQ(list.cameras.size(), 1u);
    EXPECT_EQ(list.cameras[0].stall_after, 5u);
    EXPECT_TRUE(list.cameras[0].refuse_frame_rate);
    EXPECT_EQ(sim::parse_camera_list("scenario").error, "\"scenario\" needs a path");
}

// ---- Playback ------------------------------------------------------------------------------

std::shared_ptr<const sim::scenario::Scenario> script(const std::string& text) {
    const sim::scenario::Loaded loaded = sim::scenario::parse(text);
    // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
    // value.
    EXPECT_EQ(loaded.error, "");
    return loaded.scenario;
}

// Parses the truth line for one frame. The camera number is fixed at 3, which the first playback
// test expects to find in the line again.
json truth(const sim::scenario::Scenario& scenario, uint64_t frame) {
    return json::parse(sim::scenario::truth_json(scenario, 3, frame));
}

// The truth's objects by id.
std::map<int64_t, json> by_id(const json& line) {
    std::map<int64_t, json> objects;
    // The map sorts by id, so the order of the list is lost. An id listed twice would keep only
    // its last entry, but scripts with repeated ids are refused.
    for (const json& object : line.at("objects")) objects[object.at("id").get<int64_t>()] = object;
    return objects;
}

// Position of a class in sim::scene::kinds(). An unknown class gives the size of that list, which
// must not be used as an index, so callers pass only known classes.
size_t kind_of_class(int class_id) {
    const auto& kinds = sim::scene::kinds();
    return size_t(std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.class_id == class_id; }) -
                  kinds.begin());
}

// A rendered frame's pixels as RGB.
class Picture {
public:
    // The buffer gets its full frame size first, because render fills existing memory and does not
    // allocate.
    Picture(const sim::scenario::Scenario& scenario, uint64_t frame) : yuyv_(sim::scene::kFrameBytes) {
        sim::scenario::render(scenario, frame, yuyv_);
    }
    std::array<uint8_t, 3> at(int x, int y) const {
        // Two neighbouring pixels share four bytes: Y0, U, Y1, V. Clearing the lowest bit of x
        // finds the start of the pair. For x = 5 in row 0 the pair starts at pixel 4, byte 8, and
        // the odd x picks the second brightness, pair[2].
        const uint8_t* pair = yuyv_.data() + (size_t(y) * kFrameWidth + size_t(x & ~1)) * 2;
        return sim::yuyv::decode(pair[x & 1 ? 2 : 0], pair[1], pair[3]);
    }
    // Pixels of class `class_id`'s colour, and their bounding box as centre and size.
    struct Patch {
        // The zeroes remain when the colour does not occur in the picture, so cx and cy mean
        // something only if pixels is above 0.
        int pixels = 0, cx = 0, cy = 0, w = 0, h = 0;
    };
    // Scans the whole frame for pixels that decode to exactly this colour, so each kind's colour
    // has to survive encoding and decoding unchanged. It cannot separate two objects of one class;
    // the tests that use it give each object a class of its own.
    Patch patch_of(int class_id) const {
        const auto rgb = sim::scene::kinds()[kind_of_class(class_id)].rgb;
        Patch patch;
        // Starts as an inside-out box, so the first matching pixel sets all four sides. Right and
        // bottom lie one past the last pixel: a square over columns 160 to 239 gives left 160,
        // right 240, centre 200 and width 80.
        int left = kFrameWidth, top = kFrameHeight, right = 0, bottom = 0;
        for (int y = 0; y < kFrameHeight; ++y)
            for (int x = 0; x < kFrameWidth; ++x)
                if (at(x, y) == rgb) {
                    ++patch.pixels;
                    left = std::min(left, x), top = std::min(top, y);
                    right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
                }
        if (patch.pixels > 0)
            patch = {patch.pixels, (left + right) / 2, (top + bottom) / 2, right - left, bottom - top};
        return patch;
    }
    const std::vector<uint8_t>& yuyv() const { return yuyv_; }

private:
    std::vector<uint8_t> yuyv_;
};

// The grid centre (16 k + 8) nearest to numerator / denominator, ties to the larger one, found by
// comparing distances rather than by the formula the camera uses.
int nearest_centre(int64_t numerator, int64_t denominator) {
    // -200 is 16 * -13 + 8, so the search starts on the grid. Both distances are scaled by the
    // denominator, which avoids fractions, and since centres rise, "<=" lets the larger one win a
    // tie. 900 / 7 is about 128.6, nearer to 136 than to 120. Values outside -200 to 1000 would
    // stick to an end of the range.
    int best = -200;
    for (int centre = -200; centre <= 1000; centre += 16)
        if (std::abs(int64_t(centre) * denominator - numerator) <= std::abs(int64_t(best) * denominator - numerator))
            best = centre;
    return best;
}

TEST(ScenarioPlayback, CentresMoveLinearlyBetweenKeyFramesOnTheDetectorsGrid) {
    // Key frames off the grid; 200 and -70 pixels in 7 frames, then standing still.
    const auto scenario = script(R"({"frames": 100, "objects": [
        {"id": 7, "class": 2, "path": [[10, 100, 200], [17, 300, 130], [40, 300, 130]]}]})");
    // The 7 steps lead from key frame 10 to key frame 17, both included. At t = 1 the centre is
    // (900 / 7, 1330 / 7), about (128.6, 190), which the grid turns into (136, 184).
    for (int64_t t = 0; t <= 7; ++t) {
        const json line = truth(*scenario, uint64_t(10 + t));
        EXPECT_EQ(line.at("camera"), 3);
        EXPECT_EQ(line.at("frame"), 10 + t);
        const json expected = {{"id", 7},
                               {"class", 2},
                               {"name", "car"},
                               {"cx", nearest_centre(100 * 7 + 200 * t, 7)},
                               {"cy", nearest_centre(200 * 7 - 70 * t, 7)},
                               {"w", 80},
                               {"h", 80},
                               {"visible", 1.0}};
        // Compares the complete list, so an extra object or an extra key in the object fails too.
        EXPECT_EQ(line.at("objects"), json::array({expected})) << "frame " << 10 + t;
        // The picture shows the square where the truth says.
        const auto patch = Picture(*scenario, uint64_t(10 + t)).patch_of(2);
        // All 6400 pixels must be there: nothing clips or covers the square on this path.
        EXPECT_EQ(patch.pixels, 80 * 80);
        EXPECT_EQ(patch.cx, expected["cx"]);
        EXPECT_EQ(patch.cy, expected["cy"]);
    }
}

TEST(ScenarioPlayback, AnObjectExistsFromItsFirstToItsLastKeyFrame) {
    const auto scenario = script(R"({"frames": 60, "objects": [
        {"id": 1, "class": 0, "path": [[5, 200, 200], [9, 300, 200]]},
        {"id": 2, "class": 16, "path": [[20, 456, 360]]}]})");
    // Both end frames belong to an object's life: id 1 exists from 5 to 9, and id 2, with a single
    // key frame, in frame 20 alone. The script has 60 frames, so frame 65 repeats frame 5 and
    // frame 80 repeats frame 20.
    const std::map<uint64_t, std::vector<int64_t>> present = {
        {0, {}}, {4, {}}, {5, {1}}, {9, {1}}, {10, {}}, {19, {}}, {20, {2}}, {21, {}}, {59, {}}, {65, {1}}, {80, {2}}};
    for (const auto& [frame, ids] : present) {
        std::vector<int64_t> listed;
        // by_id hands the ids over in rising order, so they can be compared with the table
        // directly.
        for (const auto& [id, object] : by_id(truth(*scenario, frame))) listed.push_back(id);
        EXPECT_EQ(listed, ids) << "frame " << frame;
        // Nothing is drawn for an object that does not exist.
        const Picture picture(*scenario, frame);
        // Both sides are yes or no: class 0 must be in the picture exactly when id 1 is expected.
        // Class 16 does the same for id 2.
        EXPECT_EQ(picture.patch_of(0).pixels > 0, std::count(ids.begin(), ids.end(), 1) == 1) << "frame " << frame;
        EXPECT_EQ(picture.patch_of(16).pixels > 0, std::count(ids.begin(), ids.end(), 2) == 1) << "frame " << frame;
    }
}

TEST(ScenarioPlayback, TheScriptStartsAgainAfterItsFrames) {
    const auto scenario = script(R"({"frames": 30, "objects": [
        {"id": 1, "class": 0, "path": [[0, 40, 40], [29, 600, 440]]},
        {"id": 2, "class": 2, "path": [[10, 600, 40], [20, 40, 440]]}]})");
    // The first frame, one in the middle and the last, each compared with its repeat one and seven
    // runs later; 13 becomes 43 and 223.
    for (uint64_t frame : {0u, 13u, 29u}) {
        const json first = truth(*scenario, frame);
        const Picture first_picture(*scenario, frame);
        for (uint64_t loop : {1u, 7u}) {
            const uint64_t again = frame + loop * 30;
            const json later = truth(*scenario, again);
            // The frame number keeps counting through the repeats; only the objects start again.
            EXPECT_EQ(later.at("frame"), again);
            EXPECT_EQ(later.at("objects"), first.at("objects")) << again;
            // The same picture above the frame number stamp (which tells the frames apart).
            const Picture picture(*scenario, again);
            // The stamp lies in the lowest kStampBlock rows. The bytes of the rows above it are
            // their number times the width times 2 bytes per pixel.
            const size_t above_stamp = size_t(kFrameHeight - sim::scene::kStampBlock) * kFrameWidth * 2;
            EXPECT_TRUE(std::equal(picture.yuyv().begin(), picture.yuyv().begin() + ptrdiff_t(above_stamp),
                                   first_picture.yuyv().begin()))
                << again;
        }
    }
    // Guards the comparisons above, which a script standing still would also pass. Between these
    // frames id 1 moves from x = 296 to x = 312 on the grid.
    EXPECT_NE(truth(*scenario, 13)["objects"], truth(*scenario, 14)["objects"]);  // it does move
}

// One square placed at (cx, cy); what is seen of it.
struct ClipCase {
    const char* name;
    int cx, cy;
    std::optional<std::array<int, 4>> box;  // visible box: cx, cy, w, h; none when out of view
    // Share of the full 80 x 80 square that can be seen, from 0 to 1.
    double visible;
};

std::ostream& operator<<(std::ostream& out, const ClipCase& c) {
    return out << c.name;
}

// Each case puts one square at a position inside, across or beyond an edge of the picture.
class ScenarioClipping : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ScenarioClipping, TheTruthHoldsTheVisiblePartAsThePictureShowsIt) {
    const ClipCase& c = GetParam();
    // One key frame at frame 0 is enough, since only frame 0 is looked at.
    const auto scenario = script(R"({"frames": 10, "objects": [{"id": 5, "class": 41, "path": [[0, )" +
                                 std::to_string(c.cx) + ", " + std::to_string(c.cy) + "]]}]}");
    const json objects = truth(*scenario, 0).at("objects");
    const auto patch = Picture(*scenario, 0).patch_of(41);
    if (!c.box) {
        // An object out of view is left out of the list; it does not appear with a share of 0.
        EXPECT_TRUE(objects.empty()) << objects;
        EXPECT_EQ(patch.pixels, 0);
        return;
    }
    ASSERT_EQ(objects.size(), 1u);
    const json& o = objects[0];
    EXPECT_EQ(o.at("id"), 5);
    EXPECT_EQ((std::array<int, 4>{o.at("cx"), o.at("cy"), o.at("w"), o.at("h")}), *c.box);
    EXPECT_DOUBLE_EQ(o.at("visible").get<double>(), c.visible);
    // The same box is measured from the pixels, so truth and picture must agree with the table and
    // therefore with each other.
    EXPECT_EQ((std::array<int, 4>{patch.cx, patch.cy, patch.w, patch.h}), *c.box);
    // The share times 6400 may land just below a whole number in floating point; adding 0.5 makes
    // the cast round instead of cutting off. A share of 0.6 gives 3840 pixels and 0.04 gives 256.
    EXPECT_EQ(patch.pixels, int(c.visible * 80 * 80 + 0.5));
}

// A centre at x = 8 spans -32 to 48, of which 0 to 48 is visible: centre 24, width 48, share 48 /
// 80 = 0.6. At (-24, -24) a 16 x 16 corner remains, 256 of 6400 pixels or 0.04. At x = -40 the
// square ends at column 0 without covering it, so nothing is seen.
INSTANTIATE_TEST_SUITE_P(Table, ScenarioClipping,
                         ::testing::Values(ClipCase{"inside", 40, 440, std::array{40, 440, 80, 80}, 1.0},
                                           ClipCase{"left", 8, 200, std::array{24, 200, 48, 80}, 0.6},
                                           ClipCase{"right", 632, 200, std::array{616, 200, 48, 80}, 0.6},
                                           ClipCase{"top", 328, 8, std::array{328, 24, 80, 48}, 0.6},
                                           ClipCase{"bottom", 328, 472, std::array{328, 456, 80, 48}, 0.6},
                                           ClipCase{"top_left_corner", -24, -24, std::array{8, 8, 16, 16}, 0.04},
                                           ClipCase{"bottom_right_corner", 664, 504, std::array{632, 472, 16, 16},
                                                    0.04},
                                           ClipCase{"just_out_left", -40, 200, std::nullopt, 0},
                                           ClipCase{"just_out_right", 680, 200, std::nullopt, 0},
                                           ClipCase{"just_out_top", 328, -40, std::nullopt, 0},
                                           ClipCase{"just_out_bottom", 328, 520, std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A person at (200, 200) and a car; one is drawn over the other.
struct OcclusionCase {
    const char* name;
    int car_cx, car_cy;
    // Decides the order in the script: the object listed later is drawn over the earlier one.
    bool car_on_top;
    std::optional<std::array<int, 4>> covered_box;  // of the one below; none when wholly covered
    // Share of the lower square left uncovered. Its box can still be the full square, because the
    // box only encloses the visible pixels.
    double covered_visible;
};

std::ostream& operator<<(std::ostream& out, const OcclusionCase& c) {
    return out << c.name;
}

// Both squares lie wholly inside the picture in each case, so any loss of visibility comes from
// covering and not from clipping.
class ScenarioOcclusion : public ::testing::TestWithParam<OcclusionCase> {};

TEST_P(ScenarioOcclusion, TheLaterObjectCoversTheEarlierOne) {
    const OcclusionCase& c = GetParam();
    const std::string person = R"({"id": 1, "class": 0, "path": [[0, 200, 200]]})";
    const std::string car =
        R"({"id": 2, "class": 2, "path": [[0, )" + std::to_string(c.car_cx) + ", " + std::to_string(c.car_cy) + "]]}";
    // Only the order of the two entries changes, never their ids or places, so a difference in the
    // result comes from the order alone.
    const auto scenario =
        script(R"({"frames": 1, "objects": [)" + (c.car_on_top ? person + "," + car : car + "," + person) + "]}");
    // From here on the checks speak of the top and the lower object, and one body serves both
    // orders.
    const int top_class = c.car_on_top ? 2 : 0, below_class = c.car_on_top ? 0 : 2;
    const int64_t top_id = c.car_on_top ? 2 : 1, below_id = c.car_on_top ? 1 : 2;
    const auto objects = by_id(truth(*scenario, 0));
    const Picture picture(*scenario, 0);

    // The one on top is whole, in the truth and in the picture.
    ASSERT_EQ(objects.count(top_id), 1u);
    EXPECT_EQ(objects.at(top_id).at("visible"), 1.0);
    EXPECT_EQ(objects.at(top_id).at("w"), 80);
    EXPECT_EQ(picture.patch_of(top_class).pixels, 80 * 80);
    // Where the squares overlap the picture shows the top one's colour.
    if (std::abs(c.car_cx - 200) < 80 && std::abs(c.car_cy - 200) < 80) {
        // When the centres are less than 80 apart in both directions, the point halfway between
        // them lies in both squares. For a car at (248, 232) that is (224, 216).
        EXPECT_EQ(picture.at((200 + c.car_cx) / 2, (200 + c.car_cy) / 2),
                  sim::scene::kinds()[kind_of_class(top_class)].rgb);
    }

    const auto patch = picture.patch_of(below_class);
    if (!c.covered_box) {
        EXPECT_EQ(objects.count(below_id), 0u) << "a wholly covered object is not listed";
        EXPECT_EQ(patch.pixels, 0);
        return;
    }
    ASSERT_EQ(objects.count(below_id), 1u);
    const json& o = objects.at(below_id);
    EXPECT_EQ((std::array<int, 4>{o.at("cx"), o.at("cy"), o.at("w"), o.at("h")}), *c.covered_box);
    // In the corner case 32 * 48 = 1536 pixels are covered. That leaves 4864 of 6400, which is
    // 0.76.
    EXPECT_DOUBLE_EQ(o.at("visible").get<double>(), c.covered_visible);
    EXPECT_EQ((std::array<int, 4>{patch.cx, patch.cy, patch.w, patch.h}), *c.covered_box);
    EXPECT_EQ(patch.pixels, int(c.covered_visible * 80 * 80 + 0.5));
}

// In right_part the car covers columns 208 to 288 and the person 160 to 240, so 160 to 208 stays:
// centre 184, width 48, share 0.6. In lower_part rows 160 to 224 stay: centre 192, height 64,
// share 0.8. In side_by_side the squares meet at column 240 without sharing a pixel, so both are
// whole.
INSTANTIATE_TEST_SUITE_P(Table, ScenarioOcclusion,
                         ::testing::Values(
                             // 32 x 48 pixels of one's corner: the box of what is left is still the whole square.
                             OcclusionCase{"corner", 248, 232, true, std::array{200, 200, 80, 80}, 0.76},
                             OcclusionCase{"corner_the_other_way_round", 248, 232, false, std::array{248, 232, 80, 80},
                                           0.76},
                             OcclusionCase{"right_part", 248, 200, true, std::array{184, 200, 48, 80}, 0.6},
                             OcclusionCase{"lower_part", 200, 264, true, std::array{200, 192, 80, 64}, 0.8},
                             OcclusionCase{"side_by_side", 280, 200, true, std::array{200, 200, 80, 80}, 1.0},
                             OcclusionCase{"wholly", 200, 200, true, std::nullopt, 0},
                             OcclusionCase{"wholly_the_other_way_round", 200, 200, false, std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The shipped scenarios -------------------------------------------------------------------

struct ShippedCase {
    const char* file;
    bool enters_and_leaves;         // every object comes in and goes out through an edge
    bool hides_one_briefly;         // one object is wholly covered, for less than a second
    size_t wholly_visible_at_once;  // at least this many objects wholly in view in one frame
};

std::ostream& operator<<(std::ostream& out, const ShippedCase& c) {
    return out << c.file;
}

// Each shipped file is loaded from the source tree and played through once, frame by frame.
class ShippedScenario : public ::testing::TestWithParam<ShippedCase> {};

// What the README in tools/scenarios promises of each, measured over one run of the script.
TEST_P(ShippedScenario, ShowsWhatItsDescriptionSays) {
    const ShippedCase& c = GetParam();
    const sim::scenario::Loaded loaded =
        sim::scenario::load(std::string(VISICAM_SOURCE_DIR) + "/tools/scenarios/" + c.file);
    ASSERT_EQ(loaded.error, "");
    const auto& scenario = *loaded.scenario;
    // An empty script would pass the per-object checks below without testing anything.
    ASSERT_FALSE(scenario.objects.empty());

    struct Seen {
        int whole_run = 0, longest_whole_run = 0;    // consecutive frames wholly in view
        int hidden_run = 0, longest_hidden_run = 0;  // consecutive frames in the picture but covered
        std::vector<double> visible;                 // of the frames it is listed in
    };
    std::map<int64_t, Seen> seen;
    size_t most_wholly_visible = 0;
    for (uint64_t frame = 0; frame < scenario.frames; ++frame) {
        const auto objects = by_id(truth(scenario, frame));
        size_t wholly_visible = 0;
        for (const auto& placed : sim::scenario::placements(scenario, frame)) {
            // The first visit creates the entry with its counters at 0. An object absent from the
            // placements leaves its runs untouched; since it exists without a gap between its
            // first and last key frame, no run can join two separate stretches.
            Seen& s = seen[placed.object->id];
            const auto listed = objects.find(placed.object->id);
            // An object that is placed but not listed counts as not whole. A fully visible object
            // has exactly 1.0, so the comparison needs no tolerance.
            const bool whole = listed != objects.end() && listed->second.at("visible") == 1.0;
            // A centre at least 40 pixels from each edge means the whole square lies inside the
            // picture. If such an object is missing from the truth, it can only be covered and not
            // out of view.
            const bool in_picture =
                placed.cx >= 40 && placed.cx <= kFrameWidth - 40 && placed.cy >= 40 && placed.cy <= kFrameHeight - 40;
            // A run grows by one or falls back to 0, and the longest value is kept separately
            // because the final run need not be the longest.
            s.whole_run = whole ? s.whole_run + 1 : 0;
            s.hidden_run = in_picture && listed == objects.end() ? s.hidden_run + 1 : 0;
            s.longest_whole_run = std::max(s.longest_whole_run, s.whole_run);
            s.longest_hidden_run = std::max(s.longest_hidden_run, s.hidden_run);
            if (listed != objects.end()) s.visible.push_back(listed->second.at("visible"));
            wholly_visible += whole;
        }
        most_wholly_visible = std::max(most_wholly_visible, wholly_visible);

        // Two squares of one colour side by side in a line form a bar in which the reference
        // detector would also find squares between them; the scenarios never do that.
        const auto placed = sim::scenario::placements(scenario, frame);
        // With j below i, each pair is looked at once. Pairs of different kinds are skipped, as
        // their colours cannot merge.
        for (size_t i = 0; i < placed.size(); ++i)
            for (size_t j = 0; j < i; ++j) {
                if (placed[i].object->kind != placed[j].object->kind) continue;
                const int dx = std::abs(placed[i].cx - placed[j].cx), dy = std::abs(placed[i].cy - placed[j].cy);
                // Counts as a bar when one distance is 0 and the other is 1 to 80, where 80 means
                // the squares just touch. Two at (200, 200) and (264, 200) would fail; at (296,
                // 200) a gap of 16 pixels separates them.
                EXPECT_FALSE((dx == 0 && dy > 0 && dy <= 80) || (dy == 0 && dx > 0 && dx <= 80))
                    << "frame " << frame << ": ids " << placed[i].object->id << " and " << placed[j].object->id;
            }
    }

    EXPECT_GE(most_wholly_visible, c.wholly_visible_at_once);
    int hidden_objects = 0;
    for (const auto& [id, s] : seen) {
        // The checks take 30 frames as one second. The run must be unbroken: two stretches of 20
        // frames would not do.
        EXPECT_GE(s.longest_whole_run, 30) << "id " << id << " is wholly in view for less than a second";
        if (c.enters_and_leaves) {
            // Has to stop the test here, because front() and back() on an empty vector are
            // undefined.
            ASSERT_FALSE(s.visible.empty()) << "id " << id;
            // Entering through an edge means that the first listed frame shows only a part of the
            // object, and leaving means the same for the last.
            EXPECT_LT(s.visible.front(), 1.0) << "id " << id << " appears inside the picture";
            EXPECT_LT(s.visible.back(), 1.0) << "id " << id << " vanishes inside the picture";
        }
        if (s.longest_hidden_run > 0) {
            ++hidden_objects;
            EXPECT_LT(s.longest_hidden_run, 30) << "id " << id;
        }
    }
    // Exactly one hidden object is required where the file promises it, and none in the other
    // files, so an accidental full cover fails as well.
    EXPECT_EQ(hidden_objects, c.hides_one_briefly ? 1 : 0);
}

// The values follow the order of the fields in ShippedCase: crossing.json enters and leaves, hides
// one object and shows at least 2 whole at once.
INSTANTIATE_TEST_SUITE_P(Files, ShippedScenario,
                         ::testing::Values(ShippedCase{"enter_leave.json", true, false, 3},
                                           ShippedCase{"crossing.json", true, true, 2},
                                           ShippedCase{"six_objects.json", false, false, 6}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             // A test name may not contain a dot, so "enter_leave.json" is cut to
                             // "enter_leave".
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
