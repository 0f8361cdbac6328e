// The image thread's work on one frame, stage by stage, as the streaming application does it:
// conversion, boxes, scaling, text, JPEG. The floor is a copy of the finished picture. The JPEG
// both ways: BGR conversion + cv::imencode (what the application did before) and the direct
// BGRA encoder (image/jpeg_encoder.h); and the lighter 640 x 480 picture (VISICAM_PICTURE).
// The canvas both ways: with its border kept between frames (what the application does now) and
// written whole every frame (the ...Previous benchmarks, bench/app/previous_scaling.h). The image
// thread's cost is read as BM_WholeFrameDirect / BM_JpegDirect against
// BM_WholeFrameDirectPrevious / BM_JpegDirect, and both ratios frame by frame in
// BM_ImageThreadOverEncode.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/presentation_format.h"
#include "bench/app/previous_scaling.h"
#include "image/box_color.h"
#include "image/image_yolov6.h"
#include "image/jpeg_encoder.h"
#include "platform/simcamera/scene.h"
#include "postproc/output_decode.h"

namespace {

constexpr size_t kPictureBytes = 1920 * 1080 * 4;

// One frame of the synthetic scene and the detections the reference detector finds in it.
struct Frame {
    std::vector<uint8_t> camera = std::vector<uint8_t>(sim::scene::kFrameBytes);
    std::vector<detection> detections;
    std::vector<uint8_t> memory = std::vector<uint8_t>(2 * kPictureBytes);
    Image image;

    Frame() {
        sim::scene::render(12, camera);
        for (const auto& o : sim::scene::objects(12))
            detections.push_back({{float(o.cx), float(o.cy), float(o.width), float(o.height)}, o.class_id, 0.93f});
        image.init(640, 480, 2, 1920, 1080, 4, memory.data());
    }
    void capture() { image.camera_to_image(camera.data(), static_cast<int>(camera.size())); }
    // A captured picture converted and scaled onto the canvas, ready for the overlay text.
    void scaled_canvas() {
        capture();
        image.convert_format();
        image.convert_size(640, 1280, 480, 960, true);
    }
    // The whole presentation of a captured frame, as the image thread does it before the JPEG.
    void presented_canvas() {
        capture();
        image.convert_format();
        boxes();
        image.convert_size(640, 1280, 480, 960, true);
        text();
    }
    // The same presentation with the canvas written whole, as before the border was kept.
    void presented_canvas_previous() {
        capture();
        image.convert_format();
        boxes();
        previous_canvas_scaling(image.get_img(image.get_buf_id()));
        text();
    }
    void boxes() {
        for (const detection& d : detections)
            image.draw_rect(int(d.bbox.x), int(d.bbox.y), int(d.bbox.w), int(d.bbox.h),
                            box_label(label_file_map[d.c], d.prob).c_str(), box_color[d.c]);
    }
    // The overlay's lines, each through write(text, mode, x, y, scale, colour).
    template <typename Write>
    void text(Write write) {
        write(timing_text("Total AI Time : ", 21.3), 2, 10, 50, 0.8f, 0xFFF000);
        write(timing_text("  Inference   : ", 10.2), 2, 10, 80, 0.8f, 0xFFF000);
        write(timing_text("  PreProcess  : ", 9.1), 2, 10, 110, 0.8f, 0xFFF000);
        write(timing_text("  PostProcess : ", 2.0), 2, 10, 140, 0.8f, 0xFFF000);
        unsigned line = 1;
        for (const detection& d : detections)
            write(list_line(label_file_map[d.c], d.prob), 1, 50, 30 * line++ + 20, 0.7f, box_color[d.c]);
    }
    void text() {
        text([this](const std::string& s, unsigned mode, unsigned x, unsigned y, float scale, unsigned colour) {
            image.write_string_rgb(s, mode, x, y, scale, colour);
        });
    }
    // The lines as write_string_rgb drew them before the glyph cache: two cv::putText passes.
    void text_with_put_text() {
        cv::Mat canvas(1080, 1920, CV_8UC4, image.get_img(image.get_buf_id()));
        text([&canvas](const std::string& s, unsigned mode, unsigned x, unsigned y, float scale, unsigned colour) {
            int baseline = 0;
            const int tw = cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, scale, 4, &baseline).width;
            const cv::Point origin(mode == 2 ? 1920 - (int(x) + tw) : int(x), int(y));
            const cv::Scalar bgra(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, 255);
            cv::putText(canvas, s, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0, 255), 4, cv::LINE_8);
            cv::putText(canvas, s, origin, cv::FONT_HERSHEY_SIMPLEX, scale, bgra, 2, cv::LINE_8);
        });
    }
    // The camera-size picture: conversion, boxes, the timing lines in its corner at half size.
    void presented_frame() {
        capture();
        image.convert_format();
        boxes();
        unsigned y = 25;
        for (const auto& [prefix, ms] : {std::pair{"Total AI Time : ", 21.3}, std::pair{"  Inference   : ", 10.2},
                                         std::pair{"  PreProcess  : ", 9.1}, std::pair{"  PostProcess : ", 2.0}}) {
            image.write_string_rgb_on_frame(timing_text(prefix, ms), 2, 5, y, 0.4f, 0xFFF000);
            y += 15;
        }
    }
    std::size_t jpeg_direct(JpegEncoder& encoder, int width, int height) {
        return encoder.encode_bgra(image.picture(image.get_buf_id()), width, height, std::size_t(width) * 4).size();
    }
    void jpeg(cv::Mat& bgr, std::vector<uchar>& out) {
        const cv::Mat picture(1080, 1920, CV_8UC4, const_cast<std::uint8_t*>(image.picture(image.get_buf_id())));
        cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
        cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, 80});
    }
};

void BM_Conversion(benchmark::State& state) {
    Frame f;
    for (auto _ : state) {
        state.PauseTiming();
        f.capture();
        state.ResumeTiming();
        f.image.convert_format();
    }
}

void BM_Boxes(benchmark::State& state) {
    Frame f;
    f.capture();
    f.image.convert_format();
    for (auto _ : state) f.boxes();
}

// A converted frame scaled onto the canvas by scale(f) each iteration.
template <typename Scale>
void scaling(benchmark::State& state, Scale scale) {
    Frame f;
    for (auto _ : state) {
        state.PauseTiming();
        f.capture();
        f.image.convert_format();
        state.ResumeTiming();
        scale(f);
    }
}

void BM_Scaling(benchmark::State& state) {
    scaling(state, [](Frame& f) { f.image.convert_size(640, 1280, 480, 960, true); });
}

// Baseline for BM_Scaling: every border pixel written again, repeated rows copied.
void BM_ScalingPrevious(benchmark::State& state) {
    scaling(state, [](Frame& f) { previous_canvas_scaling(f.image.get_img(f.image.get_buf_id())); });
}

void BM_Text(benchmark::State& state) {
    Frame f;
    f.scaled_canvas();
    for (auto _ : state) f.text();
}

// Baseline for BM_Text: the same lines drawn with cv::putText directly.
void BM_TextPutText(benchmark::State& state) {
    Frame f;
    f.scaled_canvas();
    for (auto _ : state) f.text_with_put_text();
}

// The first frame's text on a new Image: every glyph mask is drawn then (once per character and
// phase), so this is the cost of warming the cache.
void BM_TextFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto f = std::make_unique<Frame>();
        f->scaled_canvas();
        state.ResumeTiming();
        f->text();
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
}

void BM_Jpeg(benchmark::State& state) {
    Frame f;
    f.presented_canvas();
    cv::Mat bgr;
    std::vector<uchar> out;
    for (auto _ : state) f.jpeg(bgr, out);
    state.counters["jpeg_bytes"] = static_cast<double>(out.size());
}

// The whole frame output step, as the image thread runs it.
void BM_WholeFrame(benchmark::State& state) {
    Frame f;
    cv::Mat bgr;
    std::vector<uchar> out;
    for (auto _ : state) {
        f.presented_canvas();
        f.jpeg(bgr, out);
    }
}

// The finished canvas straight from BGRA (what the application does now).
void BM_JpegDirect(benchmark::State& state) {
    Frame f;
    f.presented_canvas();
    JpegEncoder encoder(80);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = f.jpeg_direct(encoder, 1920, 1080);
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

// The whole frame output step with the direct encoder.
void BM_WholeFrameDirect(benchmark::State& state) {
    Frame f;
    JpegEncoder encoder(80);
    for (auto _ : state) {
        f.presented_canvas();
        benchmark::DoNotOptimize(f.jpeg_direct(encoder, 1920, 1080));
    }
}

// Baseline for BM_WholeFrameDirect: the canvas written whole every frame. Both ways must give the
// same picture, or the comparison means nothing.
void BM_WholeFrameDirectPrevious(benchmark::State& state) {
    Frame f, kept;
    for (int frame = 0; frame < 4; ++frame) {
        f.presented_canvas_previous();
        kept.presented_canvas();
    }
    if (std::memcmp(f.image.picture(f.image.get_buf_id()), kept.image.picture(kept.image.get_buf_id()),
                    kPictureBytes) != 0) {
        state.SkipWithError("the previous scaling gives another picture");
        return;
    }
    JpegEncoder encoder(80);
    for (auto _ : state) {
        f.presented_canvas_previous();
        benchmark::DoNotOptimize(f.jpeg_direct(encoder, 1920, 1080));
    }
}

// VISICAM_PICTURE=640x480: the annotated camera frame alone, its JPEG and the whole step.
void BM_Jpeg640(benchmark::State& state) {
    Frame f;
    f.presented_frame();
    JpegEncoder encoder(80);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = f.jpeg_direct(encoder, 640, 480);
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_WholeFrame640(benchmark::State& state) {
    Frame f;
    JpegEncoder encoder(80);
    for (auto _ : state) {
        f.presented_frame();
        benchmark::DoNotOptimize(f.jpeg_direct(encoder, 640, 480));
    }
}

// This thread's CPU time in seconds: unlike the wall clock it leaves out the time other processes
// take on a shared machine.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The image thread's time per frame over its JPEG encode alone, both ways in the same iterations,
// so that a busy machine slows both alike: counters "kept" (the canvas border kept, as the
// application does now) and "previous" (written whole), medians over the iterations of
// (presentation + encode) / encode, with this thread's CPU time.
void BM_ImageThreadOverEncode(benchmark::State& state) {
    Frame kept, previous;
    JpegEncoder encoder(80);
    std::vector<double> kept_ratios, previous_ratios;
    // One frame's ratio: the presentation, then the encode of what it made.
    const auto ratio = [&encoder](Frame& f, auto present) {
        const double start = thread_seconds();
        present(f);
        const double presented = thread_seconds();
        benchmark::DoNotOptimize(f.jpeg_direct(encoder, 1920, 1080));
        const double end = thread_seconds();
        return (end - start) / (end - presented);
    };
    for (auto _ : state) {
        kept_ratios.push_back(ratio(kept, [](Frame& f) { f.presented_canvas(); }));
        previous_ratios.push_back(ratio(previous, [](Frame& f) { f.presented_canvas_previous(); }));
    }
    state.counters["kept"] = median(kept_ratios);
    state.counters["previous"] = median(previous_ratios);
}

// Floor: one copy of the finished 1920 x 1080 picture.
void BM_CopyPicture(benchmark::State& state) {
    std::vector<uint8_t> from(kPictureBytes, 1), to(kPictureBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kPictureBytes);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boxes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scaling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalingPrevious)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPutText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFirstFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFrameDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFrameDirectPrevious)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFrame640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageThreadOverEncode)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_CopyPicture)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
