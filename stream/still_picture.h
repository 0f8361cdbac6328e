#pragma once
// GET /latest.jpg: the newest picture as it is, or scaled to a height the request asks for.
//
// The query takes one parameter, `height=N` (kMinStillHeight..kMaxStillHeight): the picture
// scaled to N rows, its aspect kept (width rounded to the nearest pixel). A scaled picture is
// made only when asked for and kept for the picture it was made from, one per height, at most
// kStillCacheSize heights (the oldest goes first), so a dashboard polling several sizes costs one
// encode per new picture and size.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline constexpr int kMinStillHeight = 32;
inline constexpr int kMaxStillHeight = 1080;
inline constexpr std::size_t kStillCacheSize = 4;

// What a request asks for: the height to scale to (nothing: the picture as it is), or a
// one-line reason why the request cannot be answered (400).
struct StillRequest {
    std::optional<int> height;
    std::string problem;  // non-empty: a bad request
};
StillRequest parse_still_query(const std::vector<std::pair<std::string, std::string>>& query);

// The scaled pictures of the current picture. Not thread-safe: the server's service thread owns it.
class StillPictures {
public:
    // `jpeg` scaled to `height` rows (the same bytes when the picture already has that height),
    // from the cache when picture `sequence` was scaled to `height` before. Throws
    // std::runtime_error when `jpeg` cannot be decoded or the scaled picture encoded.
    std::shared_ptr<const std::vector<unsigned char>> scaled(const std::vector<unsigned char>& jpeg,
                                                             std::uint64_t sequence, int height);
    // How many scaled pictures are kept now.
    std::size_t cached() const { return entries.size(); }

private:
    struct Entry {
        int height = 0;
        std::shared_ptr<const std::vector<unsigned char>> jpeg;
    };
    std::uint64_t cached_sequence = 0;  // the picture the entries were made from
    std::vector<Entry> entries;         // oldest first
};
