// Test helper: an RTSP client (ffmpeg) as a child process that decodes the stream and reports
// how many pictures it has decoded so far, stopped when the helper goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rtsp_test {

class Player {
public:
    // Starts `ffmpeg` on `url` over TCP, decoding every picture (and throwing it away) until it
    // is stopped or `seconds` of stream have played; `extra` goes before the output (for example
    // an image sequence to write instead). Its progress and messages go to files in `dir`, named
    // after `name`.
    Player(const std::string& url, const std::string& dir, const std::string& name, double seconds = 60,
           const std::vector<std::string>& output = {"-f", "null", "-"});
    ~Player();  // kills it if it still runs
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Pictures decoded so far (ffmpeg's last progress report).
    long frames() const;
    // Waits until more than `count` pictures have been decoded; false when the player ended or
    // `patience` passed first.
    bool wait_beyond(long count, std::chrono::milliseconds patience) const;
    // Asks it to stop as a user would (q on its input is not available: SIGINT) and waits.
    std::optional<int> stop();
    std::optional<int> wait_exit(std::chrono::milliseconds patience);
    bool running() const;
    std::string messages() const;

private:
    std::string progress_path_, messages_path_;
    pid_t pid_ = -1;
    mutable std::optional<int> status_;
};

// What ffprobe says about the first video stream of `url` (codec_name=..., width=..., height=...
// lines), with its messages after them; `options` go before the address.
std::string probe(const std::string& url, const std::string& options = "");

}  // namespace rtsp_test
