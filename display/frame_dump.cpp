#include "display/frame_dump.h"

#include <GLES2/gl2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace display {

std::optional<std::string> dump_path_from_environment() {
  const char* path = std::getenv(dump_variable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

bool write_drawn_frame_png(const std::string& path, uint32_t width, uint32_t height) {
  try {
    cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data);
    if (glGetError() != GL_NO_ERROR) {
      std::fprintf(stderr, "[ERROR] Failed to read the drawn frame for %s\n", path.c_str());
      return false;
    }
    // GL rows start at the bottom of the window; image files start at the top.
    cv::Mat bgra;
    cv::flip(rgba, rgba, 0);
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    if (!cv::imwrite(path, bgra)) {
      std::fprintf(stderr, "[ERROR] Failed to write the drawn frame to %s\n", path.c_str());
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[ERROR] Failed to write the drawn frame to %s: %s\n", path.c_str(),
                 error.what());
    return false;
  }
}

}  // namespace display
