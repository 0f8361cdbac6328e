#pragma once
// Reads a PNG file into a 4-channel picture (blue, green, red, alpha), or an empty one when the
// file cannot be read. libpng directly: OpenCV's image codecs pull in GDAL, whose own locking
// ThreadSanitizer reports.

#include <png.h>

#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>

namespace display_test {

inline cv::Mat read_png(const std::filesystem::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
    image.format = PNG_FORMAT_BGRA;
    cv::Mat picture(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4);
    if (png_image_finish_read(&image, nullptr, picture.data, 0, nullptr) == 0) {
        png_image_free(&image);
        return {};
    }
    return picture;
}

}  // namespace display_test
