/*
 * Draws an event's box and caption on a copy of the frame, encodes it as JPEG, and puts bytes on
 * disk under their final name only once they are complete. Errors come back as values: an empty
 * picture, or a text naming the failed step. The id check belongs with this, because ids become
 * file names.
 */
#include "events/snapshot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace events {
namespace {

constexpr int kJpegQuality = 90;

// A descriptor closed on every path.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads errno, so it must be called before any clean-up such as unlink() can overwrite it.
std::string failure(const char* step, const std::string& path) {
    return std::string(step) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::vector<unsigned char> snapshot_jpeg(const cv::Mat& frame, const track::Corners& box, const std::string& text) {
    cv::Mat picture;
    if (frame.type() == CV_8UC4) {
        cv::cvtColor(frame, picture, cv::COLOR_BGRA2BGR);
    } else if (frame.type() == CV_8UC3) {
        // Copying a cv::Mat shares its pixels, so without clone() the drawing would mark the
        // caller's frame.
        picture = frame.clone();
    } else {
        return {};
    }
    const cv::Scalar colour(0, 255, 0);
    const cv::Point top_left(static_cast<int>(box[0]), static_cast<int>(box[1]));
    cv::rectangle(picture, top_left, cv::Point(static_cast<int>(box[2]), static_cast<int>(box[3])), colour, 2);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
    // Keeps the caption inside the top and left edges. With text 10 high and a box top at 5, y
    // becomes max(14, 5) = 14 and the filled tab spans 0 to 14.
    const cv::Point tab(std::max(0, top_left.x), std::max(size.height + 4, top_left.y));
    cv::rectangle(picture, cv::Point(tab.x, tab.y - size.height - 4), cv::Point(tab.x + size.width + 4, tab.y), colour,
                  cv::FILLED);
    cv::putText(picture, text, cv::Point(tab.x + 2, tab.y - 3), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 1);
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})) bytes.clear();
    return bytes;
}

std::string write_file_durably(const std::string& path, const std::vector<unsigned char>& bytes) {
    // The temporary file sits in the same directory because rename() replaces a file atomically
    // only within one filesystem.
    const std::string temporary = path + ".tmp";
    {
        const Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0) return failure("open", temporary);
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write() may take only part of the data, so done advances by what was accepted; an
            // interrupted call is repeated.
            const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const std::string message = failure("write", temporary);
                ::unlink(temporary.c_str());
                return message;
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename, or a power loss could leave the final
        // name on an incomplete file.
        if (::fsync(file.fd) != 0) {
            const std::string message = failure("fsync", temporary);
            ::unlink(temporary.c_str());
            return message;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string message = failure("rename", temporary);
        ::unlink(temporary.c_str());
        return message;
    }
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // Syncing the directory makes the rename itself last. The file is already in place by then, so
    // a failure here is not reported.
    const Descriptor directory{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) ::fsync(directory.fd);
    return {};
}

// The slash is not in the allowed set, so an id cannot name another directory; "a..b" passes,
// while ".." fails on its leading dot.
bool safe_file_id(const std::string& id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace events
