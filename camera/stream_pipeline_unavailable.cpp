// A build without GStreamer (its development files were not found): the camera still works with
// UVC devices, and USE_CAM_URL fails at start-up with a line that says why.
#include "camera/stream_pipeline.h"

namespace netcam {

std::optional<StreamFailure> start_gstreamer() {
    return StreamFailure{"this build has no GStreamer, so USE_CAM_URL cannot be used", true};
}

StreamPipeline::StreamPipeline(const StreamUri& uri) : uri_(uri) {}
StreamPipeline::~StreamPipeline() = default;
std::optional<StreamFailure> StreamPipeline::problem() {
    return start_gstreamer();
}
bool StreamPipeline::next_picture(std::chrono::milliseconds, std::span<uint8_t>) {
    return false;
}
StreamShape StreamPipeline::shape() const {
    return {};
}

}  // namespace netcam
