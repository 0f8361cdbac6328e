/*
 * Picks the drawn frames to save from environment variables and writes them as PNG files.
 * from_environment builds a DumpSchedule, and its next_commit, called once per commit, returns a
 * path when that commit's frame is wanted. write_drawn_frame_png then needs the GL context
 * current, with the frame not yet swapped.
 */
#include "display/frame_dump.h"

#include <GLES2/gl2.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace display {

std::optional<std::string> dump_path_from_environment() {
    const char* path = std::getenv(kDumpVariable);
    if (path == nullptr || *path == '\0') return std::nullopt;
    return std::string(path);
}

namespace {

// A count variable: absent or empty means `fallback`; anything but a whole number is refused.
std::optional<uint32_t> count_from_environment(const char* variable, uint32_t fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return fallback;
    const char* const end = text + std::strlen(text);
    uint32_t value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    // Both tests are needed: error catches "abc", "-1" and values beyond 32 bits, while stop
    // catches trailing text such as "3x".
    if (error != std::errc() || stop != end) {
        std::fprintf(stderr, "[ERROR] %s must be a whole number, not \"%s\"\n", variable, text);
        return std::nullopt;
    }
    return value;
}

}  // namespace

DumpSchedule::DumpSchedule(std::string path, uint32_t after, uint32_t count)
    : path_(std::move(path)), after_(after), count_(count) {}

std::optional<DumpSchedule> DumpSchedule::from_environment() {
    auto path = dump_path_from_environment();
    if (!path) return std::nullopt;
    const auto after = count_from_environment(kDumpAfterVariable, 0);
    const auto count = count_from_environment(kDumpCountVariable, 1);
    // Both variables are read before this test, so two bad values give two error lines.
    if (!after || !count) return std::nullopt;
    return DumpSchedule(std::move(*path), *after, *count);
}

// With after 2 and count 3, commits 0 and 1 return none, commits 2 to 4 get indexes 0 to 2, and
// later ones return none. A count of 0 is finished from the start.
std::optional<std::string> DumpSchedule::next_commit() {
    const uint32_t commit = commits_;
    if (commits_ < after_ + count_) ++commits_;  // stops counting once nothing is left to dump
    if (commit < after_ || finished()) return std::nullopt;
    return file_for(dumped_++);
}

std::string DumpSchedule::file_for(uint32_t index) const {
    if (count_ == 1) return path_;
    // Only the file name changes and the directory stays: index 2 turns out/a.png into
    // out/a-2.png.
    std::filesystem::path numbered(path_);
    const std::string extension = numbered.extension().string();
    numbered.replace_filename(numbered.stem().string() + "-" + std::to_string(index) + extension);
    return numbered.string();
}

bool write_drawn_frame_png(const std::string& path, uint32_t width, uint32_t height) {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> rgba(row_bytes * height);
    // Rows are packed without padding, matching row_bytes. The setting stays in the context
    // afterwards.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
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
    // For a width of 640 the stride is -2560. The start of the buffer is still what is passed;
    // libpng finds the last row itself.
    if (png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), stride, nullptr) == 0) {
        std::fprintf(stderr, "[ERROR] Failed to write the drawn frame to %s: %s\n", path.c_str(), image.message);
        return false;
    }
    return true;
}

}  // namespace display
