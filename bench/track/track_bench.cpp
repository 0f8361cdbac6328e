// Tracker + event engine per frame (BM_TrackAndEvents) with 6, 100 and 500 objects moving across
// the frame, against copying the frame's detection vector (BM_CopyDetections, the floor every
// consumer of the detections pays) in the same run. The goal: at 100 detections, at most 1 % of
// the 33 ms frame period (330 us). Each iteration is one frame 33 ms after the previous; the
// objects walk in straight lines and wrap at the edges, one in twenty is missed now and then and
// one in ten has a low score, so tracks keep being matched, lost and started. The frames'
// detections are made before the timing (a 30 s loop; at its wrap the objects jump once).
// BM_KalmanStep/1 is one track's share that no tracker change can remove: one cv::KalmanFilter
// predict and correct (the correct solves its 4 x 4 system by SVD); BM_KalmanStep/0 the predict.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "events/event_engine.h"
#include "track/box_motion.h"
#include "track/tracker.h"

namespace {

constexpr std::int64_t kFrameNs = 33'333'333;

struct Walker {
    float x, y, vx, vy, w, h;
    int c;
};

std::vector<Walker> walkers(int n) {
    std::mt19937 random(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> pos(0, 1), speed(-120, 120), size(20, 90);
    std::vector<Walker> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(
            {pos(random) * 640, pos(random) * 480, speed(random), speed(random), size(random), size(random), i % 4});
    }
    return out;
}

void frame_detections(const std::vector<Walker>& objects, std::int64_t frame, std::vector<detection>& out) {
    out.clear();
    const float t = static_cast<float>(frame) * 0.0333f;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Walker& o = objects[i];
        float x = std::fmod(o.x + o.vx * t, 640.0f);
        float y = std::fmod(o.y + o.vy * t, 480.0f);
        if (x < 0) x += 640;
        if (y < 0) y += 480;
        // One object in twenty is missed now and then, one in ten reported at a low score.
        if ((frame + static_cast<std::int64_t>(i)) % 20 == 0) continue;
        const float score = i % 10 == 0 ? 0.5f : 0.85f;
        out.push_back(detection{Box{x, y, o.w, o.h}, o.c, score});
    }
}

constexpr std::int64_t kLoopFrames = 900;

void BM_TrackAndEvents(benchmark::State& state) {
    const std::vector<Walker> objects = walkers(static_cast<int>(state.range(0)));
    std::vector<std::vector<detection>> frames(kLoopFrames);
    for (std::int64_t f = 0; f < kLoopFrames; ++f) frame_detections(objects, f, frames[f]);
    track::Tracker tracker(track::TrackerConfig{}, {"person", "bicycle", "car", "dog"}, track::TrackIdSource(1, 1));
    events::EventEngine engine(events::EngineConfig{"cam0"});
    std::int64_t frame = 0;
    const auto step = [&] {
        const auto& tracks = tracker.update(frames[frame % kLoopFrames], frame * kFrameNs);
        const auto& result = engine.step(tracks, {frame * kFrameNs, 1e9 + static_cast<double>(frame) * 0.0333});
        benchmark::DoNotOptimize(result.changes.data());
        ++frame;
    };
    // Past confirmation first, so the measured frames carry the steady load.
    while (frame < 30) step();
    for (auto _ : state) step();
    state.counters["tracks"] = static_cast<double>(tracker.in_view());
}

void BM_CopyDetections(benchmark::State& state) {
    const std::vector<Walker> objects = walkers(static_cast<int>(state.range(0)));
    std::vector<detection> detections;
    frame_detections(objects, 1, detections);
    for (auto _ : state) {
        std::vector<detection> copy = detections;
        benchmark::DoNotOptimize(copy.data());
    }
}

BENCHMARK(BM_CopyDetections)->Arg(6)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackAndEvents)->Arg(6)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// Argument 1: predict and correct, 0: predict alone.
void BM_KalmanStep(benchmark::State& state) {
    const bool correct = state.range(0) != 0;
    track::BoxMotion motion(Box{100, 100, 50, 80}, 0);
    std::int64_t t = 0;
    for (auto _ : state) {
        t += kFrameNs;
        motion.predict_to(t);
        if (correct) motion.correct(Box{100 + static_cast<float>(t) * 1e-8f, 100, 50, 80});
        benchmark::DoNotOptimize(t);
    }
}

BENCHMARK(BM_KalmanStep)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
