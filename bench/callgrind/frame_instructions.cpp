// Runs one frame of work once to warm up and once more inside measured_frame(), so that
//   valgrind --tool=callgrind --toggle-collect='*measured_frame*' frame_instructions WORK [FRAME]
// counts the instructions of exactly one frame. WORK is one of
//   convert-fast       640 x 480 YUYV to BGRA, fastest path of this processor
//   convert-scalar     the same frame through the per-pixel scalar rule
//   post-optimised     output collection, box head and decode of the application
//   post-separate      the same with every output converted into its buffer and then copied
//                      into the candidate table (collect_outputs, DFL_Proc)
//   post-reference     the plain transcription of the same rules
//   post-core          the decoding core alone (detection_decoder) on the frame's candidate table
//   scale-canvas       the application's 640 x 480 picture doubled onto the 1920 x 1080 canvas
// FRAME picks the synthetic network output for post-processing: 0 no candidate, 1 about 100,
// 2 about 2000 (default 2).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "image/frame_resize.h"
#include "image/yuyv_convert.h"
#include "postproc/decoder.h"
#include "postproc/dfl_proc_yolov6.h"
#include "postproc/output_decode.h"
#include "postproc/reference_postproc.h"
#include "postproc/synthetic_frames.h"

namespace {

[[gnu::noinline]] void measured_frame(const std::function<void()>& work) {
    work();
}

void run(const std::function<void()>& work) {
    work();
    measured_frame(work);
}

const synthetic::frame& frame_for(int kind) {
    static const synthetic::frame frames[] = {
        synthetic::make_frame({11, 0, 1, false}),
        synthetic::make_frame({12, 20, 5, false}),
        synthetic::make_frame({13, 250, 8, false}),
    };
    return frames[kind];
}

int convert(YuyvToBgraFn fn) {
    constexpr std::size_t pixels = 640 * 480;
    std::vector<std::uint8_t> yuyv(pixels * 2), bgra(pixels * 4);
    for (std::size_t i = 0; i < yuyv.size(); ++i) yuyv[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    run([&] { fn(yuyv.data(), bgra.data(), pixels); });
    return 0;
}

// The canvas buffer holds the picture at its start, as the image thread leaves it after conversion.
int scale_canvas() {
    const FrameGeometry geometry{640, 480, 1920, 1080, std::size_t{1920} * 1080 * 4};
    std::vector<std::uint8_t> canvas(geometry.capacity), picture(std::size_t{640} * 480 * 4);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    run([&] {
        std::copy(picture.begin(), picture.end(), canvas.begin());
        resize_frame(canvas.data(), geometry, ResizeRequest{640, 1280, 480, 960, true});
    });
    return 0;
}

// The application's chain up to the candidate table in tarvoai_output_buf; get_result's status.
int fill_table(synthetic::fake_model& model, const DFL& dfl) {
    const int status = collect_outputs_into_table(model, application_outputs(), tarvoai_output_buf);
    dfl.place_boxes(output_dfl80, output_dfl40, output_dfl20, tarvoai_output_buf);
    return status;
}

int fill_table_separately(synthetic::fake_model& model, const DFL& dfl) {
    const int status = collect_outputs(model, application_outputs());
    dfl.DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40, output_class20,
                 tarvoai_output_buf);
    return status;
}

int post_optimised(int kind, int (*fill)(synthetic::fake_model&, const DFL&)) {
    synthetic::fake_model model = synthetic::fake_model::of(frame_for(kind));
    const DFL dfl;
    int status = 0;
    run([&] {
        status |= fill(model, dfl);
        R_Post_Proc(tarvoai_output_buf);
    });
    return status;
}

int post_core(int kind) {
    synthetic::fake_model model = synthetic::fake_model::of(frame_for(kind));
    const int status = fill_table(model, DFL());
    detection_decoder decoder;
    std::vector<detection> list;
    run([&] { decoder.decode(tarvoai_output_buf, list); });
    return status;
}

int post_reference(int kind) {
    synthetic::fake_model model = synthetic::fake_model::of(frame_for(kind));
    reference::frame_buffers buffers;
    int status = 0;
    run([&] { status |= reference::decode_frame(model, buffers); });
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The decode logs its lines; a null sink keeps them out of the count's noise.
    spdlog::set_default_logger(spdlog::null_logger_mt("logger"));
    const std::string_view work = argc > 1 ? argv[1] : "";
    const int kind = argc > 2 ? std::atoi(argv[2]) : 2;
    if (kind < 0 || kind > 2) {
        std::fprintf(stderr, "FRAME must be 0, 1 or 2\n");
        return 2;
    }
    if (work == "convert-fast") return convert(yuyv_to_bgra);
    if (work == "convert-scalar") return convert(yuyv_to_bgra_scalar);
    if (work == "post-optimised") return post_optimised(kind, fill_table);
    if (work == "post-separate") return post_optimised(kind, fill_table_separately);
    if (work == "post-reference") return post_reference(kind);
    if (work == "post-core") return post_core(kind);
    if (work == "scale-canvas") return scale_canvas();
    std::fprintf(stderr,
                 "usage: frame_instructions convert-fast|convert-scalar|post-optimised|post-separate|post-reference|"
                 "post-core|scale-canvas [0|1|2]\n");
    return 2;
}
