// Preloaded into the emulated arm64 test runs only: OpenCV's TBB thread pool deadlocks under
// qemu's user-mode emulation (a plain cv::resize never returns), so the emulated processes run
// OpenCV's parallel loops on the calling thread. The programs on the board are not affected.
#include <opencv2/core/utility.hpp>

namespace {
[[gnu::constructor]] void run_opencv_serially() { cv::setNumThreads(0); }
}  // namespace
