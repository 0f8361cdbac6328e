// The application on the simulated board with full-size YOLOv6 networks (tools/yolov6_network)
// that the model tool converted from the standard single-output export: the detections it
// publishes are those of an independent decode of the export's own output, and the pictures keep
// the camera's rate while the network runs at the CPU's.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/program_run.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using nlohmann::json;

const std::string kNetworks = VISICAM_YOLOV6_DIR;
const std::string kBin = std::string(VISICAM_BUILD_DIR) + "/bin";

// One detection: class, box (centre x, centre y, width, height; network input pixels) and
// confidence, as published (whole pixels) or as decoded by the reference (floats).
struct Detection {
    int cls;
    double box[4];
    double prob;
};

// Converts `network` into dir/visicam; the tool's line (stdout and stderr).
std::string convert(const WorkDir& dir, const std::string& network, const std::string& extra = "") {
    return run_command(kBin + "/visicam_model --onnx " + kNetworks + "/" + network + " --out " + dir.file("visicam") +
                       " " + extra + " 2>&1");
}

// A still picture (binary PPM, which the image camera reads): a smooth colour field with a few
// flat squares.
void write_still_picture(const std::string& path) {
    constexpr int kWidth = 1920, kHeight = 1080;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    std::string row(kWidth * 3, '\0');
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const bool square = ((x / 240 + y / 270) % 3 == 0) && (x % 240 > 40) && (y % 270 > 40);
            row[3 * x] = static_cast<char>(square ? 250 : 60 + (x * 7 + y * 3) % 120);
            row[3 * x + 1] = static_cast<char>(square ? 20 : 80 + (x * 2 + y * 5) % 110);
            row[3 * x + 2] = static_cast<char>(square ? (x / 240) * 40 : 100 + (x + y) % 90);
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

std::vector<Detection> reference_decode(const std::string& network, const std::string& input) {
    const json list =
        json::parse(run_command("/usr/bin/python3 " + std::string(VISICAM_SOURCE_DIR) +
                                "/tests/model/yolov6_decode.py " + kNetworks + "/" + network + " " + input));
    std::vector<Detection> out;
    for (const auto& d : list) out.push_back({d[0], {d[1], d[2], d[3], d[4]}, d[5]});
    return out;
}

std::vector<Detection> boxes_of_text(const std::string& text) {
    std::vector<Detection> out;
    const json doc = json::parse(text);  // outlives the loop over its boxes
    for (const auto& b : doc["boxes"]) out.push_back({b["cls"], {b["x"], b["y"], b["w"], b["h"]}, b["prob"]});
    return out;
}

// The first decoded frame's detections from the application's log (its "Bounding Box" lines).
std::vector<Detection> first_frame_of_log(const std::string& log) {
    const std::regex box(R"(Bounding Box        : \(X, Y, W, H\) = \((-?\d+), (-?\d+), (-?\d+), (-?\d+)\))");
    const std::regex cls(R"(Detected Class      : .* \(Class (\d+)\))");
    const std::regex prob(R"(Probability         : ([0-9.]+) %)");
    std::vector<Detection> out;
    for (const auto& line : lines_of(log)) {
        std::smatch m;
        if (line.find("Bounding Box Count") != std::string::npos) break;
        if (std::regex_search(line, m, box)) {
            out.push_back({-1, {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])}, 0});
        } else if (!out.empty() && std::regex_search(line, m, cls)) {
            out.back().cls = std::stoi(m[1]);
        } else if (!out.empty() && std::regex_search(line, m, prob)) {
            out.back().prob = std::stod(m[1]) / 100;
        }
    }
    return out;
}

// A published whole pixel is the truncation of the reference value within 1e-3 pixels.
bool same_pixel(double published, double reference) {
    for (const double r : {reference - 1e-3, reference, reference + 1e-3})
        if (std::trunc(r) == published) return true;
    return false;
}

void expect_equal(const std::vector<Detection>& published, const std::vector<Detection>& reference,
                  double prob_tolerance) {
    ASSERT_EQ(published.size(), reference.size());
    for (size_t k = 0; k < published.size(); ++k) {
        SCOPED_TRACE("detection " + std::to_string(k));
        EXPECT_EQ(published[k].cls, reference[k].cls);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(same_pixel(published[k].box[i], reference[k].box[i]))
                << published[k].box[i] << " vs " << reference[k].box[i];
        EXPECT_NEAR(published[k].prob, reference[k].prob, prob_tolerance);
    }
}

struct EquivalenceCase {
    const char* name;
    const char* network;  // the standard export, in VISICAM_YOLOV6_DIR
    bool still;           // the still picture (published JSON texts) or the scene (the log's first frame)
};

class Yolov6Equivalence : public ::testing::TestWithParam<EquivalenceCase> {};

TEST_P(Yolov6Equivalence, PublishedDetectionsAreTheExportsOwnDecode) {
    WorkDir dir;
    const std::string line = convert(dir, GetParam().network, "--target cpu --output-type float32");
    ASSERT_NE(line.find("standard single-output export"), std::string::npos) << line;
    const int port = stream_test::free_port();
    std::map<std::string, std::string> environment{{"TESSEL_SOCKET", dir.file("tessel.sock")},
                                                   {"YOLOX_WS_PORT", std::to_string(port)}};
    if (GetParam().still) {
        write_still_picture(dir.file("still.ppm"));
        environment["VISICAM_SIM_CAMERAS"] = "image:" + dir.file("still.ppm");
    }
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes of preprocess output")) << app.err();
    // The dumped network input is the first decoded frame's, and a still camera's every frame's.
    const auto reference = reference_decode(GetParam().network, dir.file("preprocess_output.bin"));
    ASSERT_GT(reference.size(), 10u) << "calibrated for hundreds of candidates";

    if (GetParam().still) {
        const json clients = json::parse(stream_client_report(port, 2.0, 1));
        const json& texts = clients[0]["texts"];
        size_t compared = 0;
        for (const auto& text : texts) {
            const auto published = boxes_of_text(text.get<std::string>());
            if (published.empty()) continue;  // sent before the first decode
            ++compared;
            expect_equal(published, reference, 1e-5);
        }
        EXPECT_GT(compared, 0u) << texts.size() << " texts, " << clients[0]["error"];
    } else {
        ASSERT_TRUE(
            wait_until([&] { return read_file(app_log(dir)).find("Bounding Box Count") != std::string::npos; }));
        expect_equal(first_frame_of_log(read_file(app_log(dir))), reference, 0.0005 + 1e-6);
    }
    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
}

INSTANTIATE_TEST_SUITE_P(Networks, Yolov6Equivalence,
                         ::testing::Values(EquivalenceCase{"SceneCamera", "yolov6n.onnx", false},
                                           EquivalenceCase{"StillImage", "yolov6n.onnx", true},
                                           EquivalenceCase{"DflHeadScene", "yolov6n_dfl.onnx", false},
                                           EquivalenceCase{"DflHeadStill", "yolov6n_dfl.onnx", true},
                                           EquivalenceCase{"Float16Scene", "yolov6n_fp16.onnx", false},
                                           EquivalenceCase{"Float16Still", "yolov6n_fp16.onnx", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the daemon granting the accelerator turns, as on the board.
TEST(Yolov6App, PicturesKeepTheCameraRateWhileDecodesComeAtTheCpuRate) {
    WorkDir dir;
    const std::string line = convert(dir, "yolov6n.onnx");
    ASSERT_NE(line.find("standard single-output export"), std::string::npos) << line;
    const int port = stream_test::free_port();
    const std::map<std::string, std::string> environment{{"TESSEL_SOCKET", dir.file("tessel.sock")},
                                                         {"YOLOX_WS_PORT", std::to_string(port)}};
    ProgramRun daemon("tessel_daemon", dir, {}, environment, "daemon");
    ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon.err();
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes of preprocess output")) << app.err();

    constexpr double kSeconds = 4.0;
    const json clients = json::parse(stream_client_report(port, kSeconds, 1));
    const json stats =
        json::parse(run_command("/usr/bin/python3 -c \"import urllib.request,sys; "
                                "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:" +
                                std::to_string(port) + "/api/stats').read().decode())\""));
    const json& mjpeg = clients[1];
    ASSERT_TRUE(mjpeg["error"].is_null()) << mjpeg["error"];
    // The camera delivers 30 a second and one inference takes several frame times: the pictures
    // are not held back by the network, so they come several times as often as the decodes. The
    // rates themselves depend on the machine: reported, not asserted.
    const double pictures = static_cast<double>(mjpeg["pictures"].size()) / kSeconds;
    const double decodes = stats["rates"]["decodes"];
    std::printf("[ INFO     ] %.1f pictures a second to the viewer, %.2f decodes a second\n", pictures, decodes);
    EXPECT_GT(decodes, 0.0);
    EXPECT_GT(pictures, 3 * decodes);
    EXPECT_LT(decodes, stats["rates"]["pictures_published"].get<double>());

    // ENTER while the network runs (it runs nearly all the time): a clean stop.
    ASSERT_TRUE(app.wait_for_out("Inference Loop Starting"));
    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    EXPECT_NE(app.out().find("AI Inference Thread Terminated"), std::string::npos);
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

}  // namespace
}  // namespace app_test
