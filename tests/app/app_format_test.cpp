/*
 * Checks the conversions at the application's edges: command-line words, environment settings and
 * the address map coming in, and overlay text and JSON going out. Most tests walk a table of
 * inputs with the exact result expected, so a change of one character in a message or number
 * fails. The two settings tests share expect_setting, which compares the parsed value and the
 * problem text together. Two tests touch state outside themselves, an environment variable and a
 * temporary directory, and clear it at their end.
 */
#include <limits>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/presentation_format.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// A missing argument gives 2, but one that is present and has no leading number gives 0, not the
// default. Leading blanks, a sign and trailing letters are tolerated, so " -4x" is -4, and
// arguments after the second are ignored.
TEST(Arguments, FactorsAsTheCommandLineGivesThem) {
    struct Case {
        std::vector<const char*> argv;
        int first, second;
    } cases[] = {
        {{"app"}, 2, 2},
        {{"app", "3"}, 3, 2},
        {{"app", "abc"}, 0, 2},
        {{"app", " -4x", "+7"}, -4, 7},
        {{"app", "5", "6", "9"}, 5, 6},
    };
    for (const Case& c : cases) {
        // Unlike the argv given to main, these vectors have no null pointer after the last word,
        // so the parser must stop at the count.
        const FrequencyFactors f = parse_frequency_arguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(f.tarvo_max_freq, c.first) << c.argv.size();
        EXPECT_EQ(f.tarvoai_freq, c.second) << c.argv.size();
    }
}

TEST(Arguments, WebSocketPortFromTheEnvironment) {
    unsetenv("YOLOX_WS_PORT");
    EXPECT_EQ(websocket_port(), 8081);
    setenv("YOLOX_WS_PORT", "9001", 1);
    EXPECT_EQ(websocket_port(), 9001);
    // The last argument of setenv asks for overwriting; with 0 the earlier "9001" would stay. Text
    // that is no number gives port 0, not the default 8081.
    setenv("YOLOX_WS_PORT", "port", 1);
    EXPECT_EQ(websocket_port(), 0);
    unsetenv("YOLOX_WS_PORT");
}

// One setting's value, what it gives and the line it adds ("" when it is accepted).
template <typename Value>
struct SettingCase {
    const char* text;  // null: unset
    Value expected;
    const char* problem;
};

// Value is deduced from both the table and the parser, so the two must agree on the type, and N
// comes from the array's length.
template <typename Value, size_t N>
void expect_setting(const SettingCase<Value> (&cases)[N], Value (*parse)(const char*, std::string*)) {
    for (const auto& c : cases) {
        // A fresh string for each case keeps one case's message out of the next comparison.
        std::string problems;
        EXPECT_EQ(parse(c.text, &problems), c.expected) << (c.text ? c.text : "unset");
        EXPECT_EQ(problems, c.problem);
    }
}

TEST(Settings, PictureSizeFromVisicamPicture) {
    // Matching is exact: a capital X or a leading blank is refused. An empty value counts as set,
    // so it is reported, while an unset one gives the same default silently.
    const SettingCase<PictureSize> cases[] = {
        {nullptr, PictureSize::canvas_1920x1080, ""},
        {"1920x1080", PictureSize::canvas_1920x1080, ""},
        {"640x480", PictureSize::frame_640x480, ""},
        {"640X480", PictureSize::canvas_1920x1080,
         "[ERROR] VISICAM_PICTURE=\"640X480\" is neither 1920x1080 nor 640x480; using 1920x1080\n"},
        {" 640x480", PictureSize::canvas_1920x1080,
         "[ERROR] VISICAM_PICTURE=\" 640x480\" is neither 1920x1080 nor 640x480; using 1920x1080\n"},
        {"", PictureSize::canvas_1920x1080,
         "[ERROR] VISICAM_PICTURE=\"\" is neither 1920x1080 nor 640x480; using 1920x1080\n"},
    };
    expect_setting(cases, parse_picture_size);
}

TEST(Settings, LogLevelFromVisicamLogLevel) {
    // The value ending in a newline is reported with the newline escaped, which keeps the message
    // on one line.
    const SettingCase<LogLevel> cases[] = {
        {nullptr, LogLevel::info, ""},
        {"info", LogLevel::info, ""},
        {"warn", LogLevel::warn, ""},
        {"error", LogLevel::error, ""},
        {"off", LogLevel::off, ""},
        {"WARN", LogLevel::info,
         "[ERROR] VISICAM_LOG_LEVEL=\"WARN\" is not one of info, warn, error, off; using info\n"},
        {"debug", LogLevel::info,
         "[ERROR] VISICAM_LOG_LEVEL=\"debug\" is not one of info, warn, error, off; using info\n"},
        {"warn\n", LogLevel::info,
         "[ERROR] VISICAM_LOG_LEVEL=\"warn\\n\" is not one of info, warn, error, off; using info\n"},
    };
    expect_setting(cases, parse_log_level);
}

// The end of the tarvo_desc area, address plus size, is rounded up to a multiple of 0x1000000:
// 0x1000001 gives 0x2000000, while 0x800000 + 0x800000 is already a multiple and stays. An empty
// area, an incomplete line or a map without that name gives 0x1000000.
TEST(PreprocessAreaSize, WorkedOutFromTheAddressMap) {
    // The process id keeps test processes running at the same time out of each other's map file.
    const auto dir = std::filesystem::temp_directory_path() / ("visicam_map_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "addr_map.txt").string();
    struct Case {
        const char* map;
        uint64_t size;
    } cases[] = {
        {"tarvo_desc 0x0 0x10\n", 0x1000000},
        {"tarvo_desc 0x0 0x1000001\n", 0x2000000},
        {"tarvo_desc 0x800000 0x800000\n", 0x1000000},
        {"tarvo_desc 0x0 0x0\n", 0x1000000},
        {"desc_tarvo 0x0 0x3000000\ntarvo_desc 0x0 0x1000000\n", 0x1000000},
        {"weight 0x0 0x9000000\n", 0x1000000},
        {"tarvo_desc 0x0\n", 0x1000000},
        // Worked out in 64 bits: an end at 4 GiB is 4 GiB (32 bits wrapped it to 0), and an end
        // that does not fit 64 bits, also through a negative address, is 0.
        {"tarvo_desc 0xFF000000 0x1000000\n", 0x100000000},
        {"tarvo_desc 0x1FFF000000 0x1\n", 0x2000000000},
        {"tarvo_desc 0x7FFFFFFFFFFFFFFF 0x7FFFFFFFFFFFFFFF\n", 0x0},
        {"tarvo_desc -0x1000000 0x2000000\n", 0x0},
    };
    for (const Case& c : cases) {
        // The temporary stream truncates the previous map and is closed at the end of this
        // statement, so the text is on disk before the next line reads it.
        std::ofstream(path) << c.map;
        EXPECT_EQ(preprocess_area_size(path), c.size) << c.map;
    }
    EXPECT_EQ(preprocess_area_size((dir / "missing.txt").string()), 0x1000000u);
    std::filesystem::remove_all(dir);
}

TEST(PresentationFormat, NumbersAsTheViewerExpectsThem) {
    EXPECT_EQ(general_number(0.87654f), "0.87654");
    EXPECT_EQ(general_number(1.0), "1");
    // Widened to double, 1e-05f is slightly below 1e-05; rounding to six significant digits hides
    // the difference.
    EXPECT_EQ(general_number(static_cast<double>(1e-05f)), "1e-05");
    EXPECT_EQ(general_number(0.5), "0.5");
    EXPECT_EQ(general_number(round_to_tenth(12.34)), "12.3");
    EXPECT_EQ(general_number(round_to_tenth(104.96)), "105");
    EXPECT_EQ(general_number(round_to_tenth(0.0)), "0");
    EXPECT_EQ(general_number(round_to_tenth(20.04)), "20");
    // 5.25 is exact in binary, a true tie, and must go up to 5.3; printf's "%.1f" would normally
    // round it to the even digit, 5.2.
    EXPECT_EQ(general_number(round_to_tenth(5.25)), "5.3");
}

TEST(PresentationFormat, OverlayTexts) {
    EXPECT_EQ(timing_text("Total AI Time : ", 28.36), "Total AI Time : 28.4msec");
    EXPECT_EQ(timing_text("  PreProcess  : ", 5.25), "  PreProcess  : 5.3msec");
    EXPECT_EQ(timing_text("  PostProcess : ", 0.0), "  PostProcess : 0.0msec");
    EXPECT_EQ(timing_text("x", 123.45), "x123.5msec");
    EXPECT_EQ(box_label("person", 0.87654f), "person 0.88");
    // The share is rounded to a whole percent before it is printed with one decimal, so 87.65
    // becomes 88.0, and padding lines it up with 100.0.
    EXPECT_EQ(list_line("person", 0.8765f), "person  88.0%");
    EXPECT_EQ(list_line("person", 1.0f), "person 100.0%");
    EXPECT_EQ(list_line("dog", 0.075f), "dog   8.0%");
}

TEST(PresentationFormat, JsonTextSkipsSuppressedEntriesAndTruncatesCoordinates) {
    // The middle entry has probability 0 and must leave no trace in the boxes. Coordinates drop
    // their fraction, 320.9 to 320 and 99.7 to 99, whereas times are rounded, 3.46 to 3.5.
    std::vector<detection> list = {
        {{320.9f, 240.2f, 99.7f, 50.5f}, 0, 0.87654f},
        {{10, 10, 10, 10}, 2, 0.0f},
        {{100.5f, 50.5f, 80, 80}, 16, 1.0f},
    };
    EXPECT_EQ(detections_json(list, 5.25, 20.04, 3.46),
              "{\"model\":\"yolox\",\"w\":1920,\"h\":1080,\"boxes\":["
              "{\"cls\":0,\"label\":\"person\",\"prob\":0.87654,\"x\":320,\"y\":240,\"w\":99,\"h\":50},"
              "{\"cls\":16,\"label\":\"dog\",\"prob\":1,\"x\":100,\"y\":50,\"w\":80,\"h\":80}],"
              "\"time_ms\":{\"pre\":5.3,\"inf\":20,\"post\":3.5}}");
    // Without detections the boxes array and the times are still present.
    EXPECT_EQ(detections_json({}, 0, 0, 0),
              "{\"model\":\"yolox\",\"w\":1920,\"h\":1080,\"boxes\":[],\"time_ms\":{\"pre\":0,\"inf\":0,\"post\":0}}");
}

// Coordinates a damaged network output can produce: NaN and values past the int range become 0 and
// the range's ends, never undefined behaviour.
TEST(PresentationFormat, JsonCoordinatesSaturateAndNaNIsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The nonzero probability keeps this entry from being skipped. It mixes an infinity with
    // finite values beyond the int range, and both must end at the same limits.
    const std::vector<detection> list = {{{nan, -inf, 3e9f, -3e9f}, 0, 0.9f}};
    EXPECT_EQ(detections_json(list, 0, 0, 0),
              "{\"model\":\"yolox\",\"w\":1920,\"h\":1080,\"boxes\":["
              "{\"cls\":0,\"label\":\"person\",\"prob\":0.9,\"x\":0,\"y\":-2147483648,\"w\":2147483647,"
              "\"h\":-2147483648}],\"time_ms\":{\"pre\":0,\"inf\":0,\"post\":0}}");
}

}  // namespace
