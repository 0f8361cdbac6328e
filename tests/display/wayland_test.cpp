// The display window against a real compositor (a private headless weston with Mesa's software
// rendering) and against compositors that lack what the window needs.

#include "display/wayland.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <opencv2/core.hpp>
#include <thread>

#include "display/frame_dump.h"
#include "tests/display/fake_compositor.h"
#include "tests/display/picture.h"
#include "tests/display/png_reader.h"
#include "tests/display/weston_session.h"

namespace display_test {
namespace {

constexpr int init_failed = 255;

// Pixels that differ between two pictures by more than `tolerance` in any channel.
int mismatching_pixels(const cv::Mat& shown, const cv::Mat& expected, int tolerance) {
    cv::Mat difference;
    cv::absdiff(shown, expected, difference);
    cv::Mat per_pixel = difference.reshape(1, static_cast<int>(difference.total()));
    cv::Mat worst;
    cv::reduce(per_pixel, worst, 1, cv::REDUCE_MAX);
    return cv::countNonZero(worst > tolerance);
}

class DisplayWithCompositor : public ::testing::Test {
protected:
    void SetUp() override {
        if (weston_program().empty()) GTEST_SKIP() << "weston is not installed";
        weston = std::make_unique<WestonSession>();
        ASSERT_TRUE(weston->ready()) << weston->error();
        dump = weston->runtime_dir().path() / "drawn.png";
        setenv(display::kDumpVariable, dump.c_str(), 1);
    }

    cv::Mat drawn() const {
        cv::Mat picture = read_png(dump);
        EXPECT_FALSE(picture.empty()) << "no dump at " << dump;
        return picture;
    }

    std::unique_ptr<WestonSession> weston;
    std::filesystem::path dump;
};

TEST_F(DisplayWithCompositor, ShowsThePictureAsStoredWithBlueAsBlue) {
    cv::Mat picture = patterned_picture(0);
    const cv::Point blue_at(321, 123), red_at(1500, 900);
    picture.at<cv::Vec4b>(blue_at) = cv::Vec4b(255, 0, 0, 255);  // bytes blue, green, red, alpha
    picture.at<cv::Vec4b>(red_at) = cv::Vec4b(0, 0, 255, 255);

    Wayland wayland;
    ASSERT_EQ(wayland.init(7, picture_width, picture_height, 4, false), 0);
    EXPECT_FALSE(wayland.uses_wl_shell()) << "weston offers only xdg-shell";
    EXPECT_EQ(wayland.commit(picture.data, nullptr), 0);
    EXPECT_EQ(wayland.exit(), 0);

    const cv::Mat shown = drawn();
    ASSERT_EQ(shown.size(), picture.size());
    ASSERT_EQ(shown.type(), CV_8UC4);
    // The dump holds blue, green, red, alpha like the picture, so blue reads back as blue.
    EXPECT_EQ(shown.at<cv::Vec4b>(blue_at), cv::Vec4b(255, 0, 0, 255));
    EXPECT_EQ(shown.at<cv::Vec4b>(red_at), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(mismatching_pixels(shown, picture, 0), 0);
}

struct OverlayCase {
    const char* name;
    bool enabled_at_init;
    bool overlay_given;
    bool blended;
};

// Case names instead of raw bytes in test listings.
void PrintTo(const OverlayCase& c, std::ostream* out) {
    *out << c.name;
}

class OverlayDrawing : public DisplayWithCompositor, public ::testing::WithParamInterface<OverlayCase> {};

TEST_P(OverlayDrawing, BlendsOnlyWhenEnabledAndGiven) {
    const OverlayCase& c = GetParam();
    const cv::Mat picture = patterned_picture(5);
    // Left half: half-transparent red; right half: fully transparent.
    cv::Mat overlay(picture_height, picture_width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    overlay(cv::Rect(0, 0, picture_width / 2, picture_height)).setTo(cv::Scalar(0, 0, 255, 128));

    Wayland wayland;
    ASSERT_EQ(wayland.init(0, picture_width, picture_height, 4, c.enabled_at_init), 0);
    wayland.commit(picture.data, c.overlay_given ? overlay.data : nullptr);
    wayland.exit();

    cv::Mat expected = picture.clone();
    if (c.blended) {
        // Colour: overlay * alpha + picture * (1 - alpha); the window's alpha stays opaque.
        const double alpha = 128.0 / 255.0;
        for (int y = 0; y < picture_height; ++y) {
            for (int x = 0; x < picture_width; ++x) {
                const cv::Vec4b over = overlay.at<cv::Vec4b>(y, x);
                if (over[3] == 0) continue;
                cv::Vec4b& out = expected.at<cv::Vec4b>(y, x);
                for (int ch = 0; ch < 3; ++ch) {
                    out[ch] = cv::saturate_cast<uint8_t>(over[ch] * alpha + out[ch] * (1.0 - alpha));
                }
            }
        }
    }
    const cv::Mat shown = drawn();
    ASSERT_EQ(shown.size(), picture.size());
    // Blending rounds inside the renderer; one step either way is the same colour.
    EXPECT_EQ(mismatching_pixels(shown, expected, c.blended ? 1 : 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayDrawing,
                         ::testing::Values(OverlayCase{"EnabledAndGiven", true, true, true},
                                           OverlayCase{"EnabledButNull", true, false, false},
                                           OverlayCase{"DisabledButGiven", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// As the display build uses it: window and frames on a display thread, exit on main after
// that thread ended.
TEST_F(DisplayWithCompositor, ExitOnAnotherThreadAfterTheDisplayThreadEnded) {
    const cv::Mat first = patterned_picture(1);
    const cv::Mat second = patterned_picture(2);
    Wayland wayland;
    int init_result = -1;
    std::thread display_thread([&] {
        init_result = wayland.init(0, picture_width, picture_height, 4, false);
        if (init_result != 0) return;
        for (int frame = 0; frame < 5; ++frame) {
            wayland.commit((frame == 0 ? first : second).data, nullptr);
        }
    });
    display_thread.join();
    ASSERT_EQ(init_result, 0);
    EXPECT_NE(wayland.program_record().program, 0u);

    EXPECT_EQ(wayland.exit(), 0);
    EXPECT_EQ(wayland.program_record().program, 0u);
    EXPECT_EQ(wayland.program_record().position_loc, -1);
    EXPECT_EQ(wayland.program_record().texcoord_loc, -1);
    EXPECT_EQ(wayland.exit(), 0) << "a second exit is harmless";
    EXPECT_EQ(wayland.commit(first.data, nullptr), 0) << "commit after exit draws nothing";

    // The dump is written once, from the first frame.
    EXPECT_EQ(mismatching_pixels(drawn(), first, 0), 0);
}

TEST(DisplayWithoutCompositor, InitFailsAndExitStillRuns) {
    RuntimeDir empty_runtime_dir;
    use_compositor(empty_runtime_dir.path(), "no-compositor-here");
    const cv::Mat picture = patterned_picture(0);
    Wayland wayland;
    EXPECT_EQ(wayland.init(0, picture_width, picture_height, 4, false), init_failed);
    EXPECT_EQ(wayland.commit(picture.data, nullptr), 0);
    EXPECT_EQ(wayland.exit(), 0);
    EXPECT_EQ(wayland.exit(), 0);
}

struct ShellCase {
    const char* name;
    std::vector<std::string> offered;
    const char* shell_request;  // the request that gives the window its role; null: none
};

constexpr const char* wl_shell_request = "wl_shell.get_shell_surface";
constexpr const char* xdg_shell_request = "xdg_wm_base.get_xdg_surface";

void PrintTo(const ShellCase& c, std::ostream* out) {
    *out << c.name;
}

class ShellChoice : public ::testing::TestWithParam<ShellCase> {};

// The fake compositor draws nothing, so init fails in every case; what matters is which shell
// the window asked for its role, and that it fails cleanly without hanging.
TEST_P(ShellChoice, PrefersWlShellThenXdgShell) {
    const ShellCase& c = GetParam();
    RuntimeDir runtime_dir;
    const std::string socket = "visicam-fake-" + std::to_string(getpid());
    FakeCompositor compositor(runtime_dir.path(), socket, c.offered);
    ASSERT_TRUE(compositor.ready());
    use_compositor(runtime_dir.path(), socket);

    Wayland wayland;
    EXPECT_EQ(wayland.init(0, 64, 32, 4, false), init_failed);
    EXPECT_EQ(wayland.exit(), 0);

    const std::set<std::string> requests = compositor.requests();
    for (const char* request : {wl_shell_request, xdg_shell_request}) {
        const bool expected = c.shell_request != nullptr && std::string(c.shell_request) == request;
        EXPECT_EQ(requests.count(request) == 1, expected) << request;
    }
    if (c.shell_request == nullptr) {
        EXPECT_EQ(requests.count("wl_compositor.create_surface"), 0u) << "no surface without a shell";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellChoice,
    ::testing::Values(ShellCase{"NoShell", {"wl_compositor"}, nullptr},
                      ShellCase{"NoCompositor", {"wl_shell", "xdg_wm_base"}, nullptr},
                      ShellCase{"OnlyXdgShell", {"wl_compositor", "xdg_wm_base"}, xdg_shell_request},
                      ShellCase{"OnlyWlShell", {"wl_compositor", "wl_shell"}, wl_shell_request},
                      ShellCase{"BothShells", {"wl_compositor", "xdg_wm_base", "wl_shell"}, wl_shell_request}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_test
