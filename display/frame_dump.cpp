#include "display/frame_dump.h"

#include <GLES2/gl2.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace display {

std::optional<std::string> dump_path_from_environment() {
  const char* path = std::getenv(dump_variable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

bool write_drawn_frame_png(const std::string& path, uint32_t width, uint32_t height) {
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> rgba(row_bytes * height);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
               GL_UNSIGNED_BYTE, rgba.data());
  if (glGetError() != GL_NO_ERROR) {
    std::fprintf(stderr, "[ERROR] Failed to read the drawn frame for %s\n", path.c_str());
    return false;
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // GL rows start at the bottom of the window; a negative stride writes them top row first.
  const auto stride = -static_cast<png_int_32>(row_bytes);
  if (png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), stride, nullptr) == 0) {
    std::fprintf(stderr, "[ERROR] Failed to write the drawn frame to %s: %s\n", path.c_str(),
                 image.message);
    return false;
  }
  return true;
}

}  // namespace display
