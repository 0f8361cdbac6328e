#pragma once
// Debug hook: writes what the display drew into PNG files so that tests (and people) can see
// the composed frames without a screenshot tool.
//   VISICAM_DISPLAY_DUMP=<path>.png      turns the hook on; by default the first frame committed
//                                        after the window opened is written to <path>.png.
//   VISICAM_DISPLAY_DUMP_AFTER=<n>       lets n commits pass first (a program's first pictures
//                                        may come before it has anything to draw on them).
//   VISICAM_DISPLAY_DUMP_COUNT=<m>       writes m frames in a row; with m > 1 the k-th of them
//                                        (from 0) goes to <path without .png>-<k>.png.

#include <cstdint>
#include <optional>
#include <string>

namespace display {

inline constexpr const char* kDumpVariable = "VISICAM_DISPLAY_DUMP";
inline constexpr const char* kDumpAfterVariable = "VISICAM_DISPLAY_DUMP_AFTER";
inline constexpr const char* kDumpCountVariable = "VISICAM_DISPLAY_DUMP_COUNT";

// The dump path from the environment, if the hook is enabled.
std::optional<std::string> dump_path_from_environment();

// Which commits the hook writes, and where.
class DumpSchedule {
public:
    DumpSchedule(std::string path, uint32_t after, uint32_t count);

    // The schedule the environment asks for; none when the hook is off, or when a count is not a
    // whole number (then one error line says which).
    static std::optional<DumpSchedule> from_environment();

    // Counts one commit; the file this commit's frame goes to, or none when it is not dumped.
    std::optional<std::string> next_commit();

    // True once every requested frame has been handed out.
    bool finished() const { return dumped_ >= count_; }

private:
    std::string file_for(uint32_t index) const;

    std::string path_;
    uint32_t after_ = 0;
    uint32_t count_ = 1;
    uint32_t commits_ = 0;
    uint32_t dumped_ = 0;
};

// Reads the current draw buffer (width x height, before the swap) with glReadPixels and writes
// it as a 4-channel PNG with the first row at the top. Prints one error line and returns false
// when the file cannot be written.
bool write_drawn_frame_png(const std::string& path, uint32_t width, uint32_t height);

}  // namespace display
