// app_visicam_local on the simulated board, showing its pictures in a private headless weston.
// What was drawn is read back through the display's dump hook (VISICAM_DISPLAY_DUMP...).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/app/program_run.h"
#include "tests/display/png_reader.h"
#include "tests/display/weston_session.h"
#include "tests/display_app/shown_picture.h"

namespace display_app_test {
namespace {

using app_test::ProgramRun;
using app_test::WorkDir;
using sim::scene::objects;
namespace fs = std::filesystem;

constexpr int window_width = 1920;
constexpr int window_height = 1080;
// Pictures that pass before the dumped one: enough for the first detections to be drawn.
constexpr const char* commits_before_dump = "30";

// Frames the inference thread finished, from the program's output.
int inferences(const std::string& out) {
    int count = 0;
    for (size_t at = 0; (at = out.find("[TIME] GetResult() Processing Time", at)) != std::string::npos; ++at) ++count;
    return count;
}

std::string last_line(const std::string& text) {
    const auto lines = app_test::lines_of(text);
    return lines.empty() ? "" : lines.back();
}

class LocalDisplayApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (display_test::weston_program().empty()) GTEST_SKIP() << "weston is not installed";
        weston = std::make_unique<display_test::WestonSession>();
        ASSERT_TRUE(weston->ready()) << weston->error();
        dir.add_reference_model();
    }

    // Ends the program with ENTER as a user would, and checks that it ended cleanly.
    void end_with_enter(ProgramRun& app) {
        app.type("\n");
        ASSERT_EQ(app.wait_exit(), 0) << app.err();
        EXPECT_EQ(last_line(app.out()), "Application End");
        EXPECT_NE(app.out().find("Display Thread Terminated"), std::string::npos);
    }

    std::unique_ptr<display_test::WestonSession> weston;
    WorkDir dir;
};

TEST_F(LocalDisplayApp, ShowsTheScaledCameraPictureWithBoxesAndTimes) {
    const std::string dump = dir.file("shown.png");
    ProgramRun app("app_visicam_local", dir, {},
                   {{"VISICAM_DISPLAY_DUMP", dump}, {"VISICAM_DISPLAY_DUMP_AFTER", commits_before_dump}});
    ASSERT_TRUE(app.wait_for_out("Display Thread Starting\n")) << app.err();
    ASSERT_TRUE(app_test::wait_for_file(dump)) << app.out() << app.err();
    end_with_enter(app);  // the dump is complete once the display thread has ended

    const cv::Mat shown = display_test::read_png(dump);
    ASSERT_EQ(shown.cols, window_width);
    ASSERT_EQ(shown.rows, window_height);

    // The picture fills 1280 x 960 at (320, 60); the border around it is opaque black. The text
    // lines in the border (times at the top right, the detection list at the top left) are left out.
    const int right = picture_left + picture_width, bottom = picture_top + picture_height;
    EXPECT_EQ(non_black_pixels(shown, 0, 0, window_width, 16), 0);
    EXPECT_EQ(non_black_pixels(shown, 0, 250, picture_left, window_height), 0);
    EXPECT_EQ(non_black_pixels(shown, right, 250, window_width, window_height), 0);
    EXPECT_EQ(non_black_pixels(shown, 0, bottom, window_width, window_height), 0);
    // The picture's own edges are scene, not border: the grey background is never black, but the
    // black text of a box label clipped at the frame's edge may cross an edge line, so a few black
    // pixels there are the scene's own (a label is 15 frame rows, 30 shown ones, tall; a tenth of
    // the line is allowed).
    const auto mostly_scene = [](int non_black, int length) { return non_black >= length - length / 10; };
    EXPECT_PRED2(mostly_scene, non_black_pixels(shown, picture_left, 250, picture_left + 1, 900), 650);
    EXPECT_PRED2(mostly_scene, non_black_pixels(shown, right - 1, 250, right, 900), 650);
    EXPECT_PRED2(mostly_scene, non_black_pixels(shown, 900, picture_top, right, picture_top + 1), right - 900);
    EXPECT_PRED2(mostly_scene, non_black_pixels(shown, 900, bottom - 1, right, bottom), right - 900);

    // The camera frame shown, read from its stamp: its objects in their own colours where the
    // scene put them.
    const uint64_t frame = frame_stamp(shown);
    EXPECT_TRUE(squares_in_place(shown, objects(frame))) << "frame " << frame;

    // The boxes come from the newest finished inference, a frame at or before the one shown (how
    // far before depends on the machine): every object of that frame has its outline in its class
    // colour.
    std::optional<uint64_t> boxed;
    for (uint64_t back = 0; back <= frame && !boxed; ++back) {
        if (outlines_in_place(shown, objects(frame - back))) boxed = frame - back;
    }
    ASSERT_TRUE(boxed.has_value()) << "no box outlines of any frame up to " << frame;
    // The checks tell places apart: one grid step to the side is not where the outlines are, and
    // a square's width to the side is not where the squares are.
    auto moved = [](std::vector<sim::scene::SceneObject> list, int dx) {
        for (auto& o : list) o.cx += dx;
        return list;
    };
    EXPECT_FALSE(outlines_in_place(shown, moved(objects(*boxed), sim::scene::grid_stride())));
    EXPECT_FALSE(squares_in_place(shown, moved(objects(frame), sim::scene::object_size())));

    // The four timing lines in their colour at the top right, nowhere near the bottom.
    const Rgb timing = rgb_of_word(0xFFF000);
    EXPECT_GT(pixels_of(shown, timing, 1500, 20, window_width, 160), 400);
    EXPECT_EQ(pixels_of(shown, timing, 0, 160, window_width, window_height), 0);
}

TEST_F(LocalDisplayApp, EveryShownPictureIsOneWholeNewerFrame) {
    // Writing each dumped frame makes those commits slow, so the image thread finishes pictures
    // while the display thread is still busy: the case in which the capture side must leave the
    // buffer under commit alone and pictures are skipped, never queued.
    constexpr int dumped = 6;
    const std::string dump = dir.file("frame.png");
    ProgramRun app("app_visicam_local", dir, {},
                   {{"VISICAM_DISPLAY_DUMP", dump},
                    {"VISICAM_DISPLAY_DUMP_AFTER", "10"},
                    {"VISICAM_DISPLAY_DUMP_COUNT", std::to_string(dumped)}});
    ASSERT_TRUE(app_test::wait_for_file(dir.file("frame-" + std::to_string(dumped - 1) + ".png")))
        << app.out() << app.err();
    end_with_enter(app);

    std::optional<uint64_t> previous;
    for (int k = 0; k < dumped; ++k) {
        SCOPED_TRACE("dump " + std::to_string(k));
        const cv::Mat shown = display_test::read_png(dir.file("frame-" + std::to_string(k) + ".png"));
        ASSERT_EQ(shown.cols, window_width);
        // A camera frame copied into a picture while it is shown lands in its first rows: they
        // stay black border.
        EXPECT_EQ(non_black_pixels(shown, 0, 0, window_width, 16), 0);
        // All three lanes of objects belong to the stamped frame: nothing of another frame.
        const uint64_t frame = frame_stamp(shown);
        EXPECT_TRUE(squares_in_place(shown, objects(frame))) << "frame " << frame;
        if (previous) {
            EXPECT_GT(frame, *previous);
        }
        previous = frame;
    }
}

// A listening socket standing in for the arbitration daemon; it only ever counts connections.
class Listener {
public:
    explicit Listener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        listening_ =
            fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listening() const { return listening_; }
    // Connections that reached the socket (the kernel queues them even after the client left).
    int connections() const {
        int count = 0;
        for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(client);
        return count;
    }

private:
    int fd_;
    bool listening_ = false;
};

TEST_F(LocalDisplayApp, LeavesAPresentArbitrationSocketAlone) {
    const Listener daemon(dir.file("tessel.sock"));
    ASSERT_TRUE(daemon.listening()) << errno;
    ProgramRun app("app_visicam_local", dir, {}, {{"TESSEL_SOCKET", dir.file("tessel.sock")}});
    ASSERT_TRUE(app.wait_for_out("Display Thread Starting\n")) << app.err();
    // Several frames through the whole pipeline, accelerator and display included.
    const auto until = std::chrono::steady_clock::now() + app_test::kPatience;
    while (inferences(app.out()) < 5 && std::chrono::steady_clock::now() < until) usleep(50'000);
    ASSERT_GE(inferences(app.out()), 5) << app.out() << app.err();
    end_with_enter(app);

    EXPECT_EQ(daemon.connections(), 0);
    EXPECT_FALSE(fs::exists(dir.file("preprocess_output.bin")));
    for (const std::string& output : {app.out(), app.err()}) {
        EXPECT_EQ(output.find("Tessel"), std::string::npos) << output;
        EXPECT_EQ(output.find("tessel"), std::string::npos) << output;
    }
}

// SIGTERM and SIGINT end the program as ENTER does, whether it is showing pictures already or
// still starting; standard input keeps its flags.
TEST_F(LocalDisplayApp, StopSignalsEndItAsEnterDoes) {
    for (const bool during_start_up : {false, true}) {
        for (const int signal : {SIGTERM, SIGINT}) {
            // Each run its own output files, so that no wait reads an earlier run's lines.
            const std::string name = std::string(during_start_up ? "starting-" : "running-") + sigabbrev_np(signal);
            ProgramRun app("app_visicam_local", dir, {}, {}, name);
            if (during_start_up) {
                ASSERT_TRUE(app.wait_for_out("Argument : <AI-MAC_freq_factor>")) << app.err();
            } else {
                ASSERT_TRUE(app.wait_for_out("Display Thread Starting\n")) << app.err();
            }
            app.signal(signal);
            ASSERT_EQ(app.wait_exit(), 0)
                << signal << (during_start_up ? " during start-up\n" : " running\n") << app.out() << app.err();
            EXPECT_EQ(last_line(app.out()), "Application End");
            EXPECT_NE(app.out().find("Display Thread Terminated"), std::string::npos) << app.out();
            EXPECT_NE(app.out().find(std::string(sigabbrev_np(signal)) + " received."), std::string::npos);
            EXPECT_EQ(app.input_status_flags() & O_NONBLOCK, 0);
        }
    }
}

// How the window fails to open, and what else the program's environment then needs.
struct UnopenableWindow {
    const char* name;
    bool compositor_running;
    const char* extra_variable;  // set to extra_value, or null
    const char* extra_value;
};

void PrintTo(const UnopenableWindow& c, std::ostream* out) {
    *out << c.name;
}

class WindowThatCannotOpen : public ::testing::TestWithParam<UnopenableWindow> {};

TEST_P(WindowThatCannotOpen, EndsEveryThreadAndTheProgramWithTheFailure) {
    const UnopenableWindow& c = GetParam();
    std::unique_ptr<display_test::WestonSession> weston;
    std::optional<display_test::RuntimeDir> empty_runtime;
    std::map<std::string, std::string> environment;
    if (c.compositor_running) {
        if (display_test::weston_program().empty()) GTEST_SKIP() << "weston is not installed";
        weston = std::make_unique<display_test::WestonSession>();
        ASSERT_TRUE(weston->ready()) << weston->error();
    } else {
        empty_runtime.emplace();
        environment = {{"XDG_RUNTIME_DIR", empty_runtime->path().string()},
                       {"WAYLAND_DISPLAY", "visicam-no-compositor"}};
    }
    if (c.extra_variable != nullptr) environment[c.extra_variable] = c.extra_value;
    WorkDir dir;
    dir.add_reference_model();

    ProgramRun app("app_visicam_local", dir, {}, environment);
    // A failed thread ends the pipeline with status -1.
    ASSERT_EQ(app.wait_exit(), 255) << app.out() << app.err();
    EXPECT_NE(app.err().find("[ERROR] Failed to initialize Image for Wayland\n"), std::string::npos) << app.err();
    const std::string out = app.out();
    EXPECT_EQ(out.find("Display Thread Starting"), std::string::npos);
    for (const char* ended :
         {"Display Thread Terminated\n", "Img Thread Terminated\n", "Capture Thread Terminated\n",
          "AI Inference Thread Terminated\n", "Key Hit Thread Terminated\n", "Main Process Terminated\n"}) {
        EXPECT_NE(out.find(ended), std::string::npos) << ended << " missing from\n" << out;
    }
    EXPECT_EQ(last_line(out), "Application End");
    EXPECT_EQ(app.err().find("on time"), std::string::npos) << "a thread missed its join deadline";
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowThatCannotOpen,
                         ::testing::Values(UnopenableWindow{"NoCompositor", false, nullptr, nullptr},
                                           // Connected to the compositor, but EGL finds no driver: the connection made
                                           // so far is released at shutdown (sanitizer builds report it otherwise).
                                           UnopenableWindow{"NoRenderingDriver", true, "LIBGL_DRIVERS_PATH",
                                                            "/nonexistent"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_app_test
