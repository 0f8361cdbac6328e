// Writes the golden output frame to the fixture (or to the path given as the only argument).
// Run only after a deliberate change to the picture, look at the result, then commit it.

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "tests/image/golden_frame.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [output.png]\n", argv[0]);
        return 2;
    }
    const std::string path = argc == 2 ? argv[1] : golden_frame_path();
    const cv::Mat frame = draw_golden_frame();
    if (!cv::imwrite(path, frame, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("wrote %s (%dx%d BGRA)\n", path.c_str(), frame.cols, frame.rows);
    return 0;
}
