#pragma once
// Debug hook: writes what the display drew into a PNG file so that tests (and people) can see
// the composed frame without a screenshot tool. Enabled by the environment variable
// VISICAM_DISPLAY_DUMP=<path>.png; the first frame committed after the window opened is written.

#include <cstdint>
#include <optional>
#include <string>

namespace display {

inline constexpr const char* dump_variable = "VISICAM_DISPLAY_DUMP";

// The dump path from the environment, if the hook is enabled.
std::optional<std::string> dump_path_from_environment();

// Reads the current draw buffer (width x height, before the swap) with glReadPixels and writes
// it as a 4-channel PNG with the first row at the top. Prints one error line and returns false
// when the file cannot be written.
bool write_drawn_frame_png(const std::string& path, uint32_t width, uint32_t height);

}  // namespace display
