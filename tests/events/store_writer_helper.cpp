// A program that writes events into a store as fast as it can and prints "ended <id>" (flushed)
// once each event's end is durable, for the test that kills it at an arbitrary moment.
// Usage: event_store_writer DIR

#include <cstdio>
#include <ctime>
#include <string>

#include <opencv2/core.hpp>

#include "events/event_store.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: event_store_writer DIR\n");
        return 2;
    }
    events::StoreConfig config;
    config.dir = argv[1];
    config.committed = [](const events::EventChange& c, bool durable) {
        if (durable && c.type == events::ChangeType::ended) {
            std::printf("ended %s\n", c.after.id.c_str());
            std::fflush(stdout);
        }
    };
    events::EventStore store(config);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    const double start = static_cast<double>(std::time(nullptr));
    for (long i = 0;; ++i) {
        events::EventRecord r;
        r.id = "1734420000." + std::to_string(i) + "-0000aa";
        r.camera = "cam0";
        r.label = i % 2 ? "car" : "person";
        r.score = r.top_score = 0.7;
        r.start_time = start + i * 1e-3;
        r.box = {10, 20, 110, 220};
        r.area = 20000;
        r.frame_time = r.start_time;
        store.record({events::ChangeType::started, r, r});
        if (i % 10 == 0) store.save_snapshot({r.id, frame.clone(), r.box, r.label, 0.7f});
        events::EventRecord after = r;
        after.top_score = 0.9;
        store.record({events::ChangeType::updated, r, after});
        events::EventRecord ended = after;
        ended.end_time = r.start_time + 0.5;
        store.record({events::ChangeType::ended, after, ended});
        // Keep the queue from dropping: this program is about the disk, not about the bounds.
        if (i % 64 == 63) store.flush();
    }
}
