/*
 * Reads the height a still request asks for and produces the current JPEG at that height. The
 * height parse_still_query accepts is meant for StillPictures::scaled, together with the picture's
 * bytes and sequence number. scaled answers from its cache when it can, and otherwise decodes,
 * resizes and encodes, then remembers the result. Results are shared pointers, so bytes a caller
 * holds survive their entry's removal.
 */
#include "stream/still_picture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace {

// The quality app_visicam encodes its pictures with, so a scaled picture looks like the original.
constexpr int kJpegQuality = 80;

std::string height_range() {
    return "a whole number from " + std::to_string(kMinStillHeight) + " to " + std::to_string(kMaxStillHeight);
}

}  // namespace

// An empty query gives neither height nor problem. `problem` must be tested first:
// "height=100&x=1" returns with height 100 set and a problem as well.
StillRequest parse_still_query(const std::vector<std::pair<std::string, std::string>>& query) {
    StillRequest request;
    for (const auto& [name, value] : query) {
        // The client's own text is not echoed: it may hold anything.
        if (name != "height") {
            request.problem = "unknown parameter: only height=N (" + height_range() + ") is understood";
            return request;
        }
        // Refused even when both values are equal.
        if (request.height) {
            request.problem = "height is given more than once";
            return request;
        }
        int number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // The whole value must be the number: "480px" stops at the p and is refused, as are 31 and
        // 1081.
        if (value.empty() || error != std::errc{} || end != value.data() + value.size() || number < kMinStillHeight ||
            number > kMaxStillHeight) {
            request.problem = "height must be " + height_range();
            return request;
        }
        request.height = number;
    }
    return request;
}

// `sequence` must identify `jpeg`: on a cache hit the bytes are not looked at, so a reused number
// would return the older picture.
std::shared_ptr<const std::vector<unsigned char>> StillPictures::scaled(const std::vector<unsigned char>& jpeg,
                                                                        std::uint64_t sequence, int height) {
    // Any different number empties the cache, not just a higher one.
    if (sequence != cached_sequence) {
        entries.clear();
        cached_sequence = sequence;
    }
    // A hit does not move its entry, so eviction goes by when an entry was made, not by its last
    // use.
    for (const Entry& entry : entries) {
        if (entry.height == height) return entry.jpeg;
    }
    // The inner Mat wraps the caller's bytes without copying; its constructor wants a non-const
    // pointer, but decoding only reads them.
    const cv::Mat picture = cv::imdecode(
        cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<unsigned char*>(jpeg.data())), cv::IMREAD_COLOR);
    if (picture.empty()) throw std::runtime_error("the current picture is no JPEG that can be decoded");
    std::shared_ptr<const std::vector<unsigned char>> result;
    // Copying the original bytes avoids a second lossy encode.
    if (picture.rows == height) {
        result = std::make_shared<const std::vector<unsigned char>>(jpeg);
    } else {
        // 1920x1080 at height 480 gives 853.33, so 853 columns. A very narrow picture could round
        // to 0, which cv::resize rejects, hence at least 1.
        const int width = std::max(1, static_cast<int>(std::lround(static_cast<double>(picture.cols) * height /
                                                                   static_cast<double>(picture.rows))));
        cv::Mat smaller;
        // Area averaging: no aliasing when shrinking; bilinear when enlarging.
        cv::resize(picture, smaller, cv::Size(width, height), 0, 0,
                   height < picture.rows ? cv::INTER_AREA : cv::INTER_LINEAR);
        std::vector<unsigned char> encoded;
        if (!cv::imencode(".jpg", smaller, encoded, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})) {
            throw std::runtime_error("the scaled picture could not be encoded");
        }
        result = std::make_shared<const std::vector<unsigned char>>(std::move(encoded));
    }
    // Reached only on success: a picture that failed to decode or encode leaves no entry, and the
    // next request tries again.
    if (entries.size() >= kStillCacheSize) entries.erase(entries.begin());
    entries.push_back(Entry{height, result});
    return result;
}
