/*
 * Plays a stream with ffmpeg in a child process and follows it through two files, one for progress
 * reports and one for messages; probe() separately asks ffprobe about a stream in one blocking
 * call. The constructor starts the child, and the queries re-read the files each time. running()
 * notices the exit: it reaps the child and keeps the code in status_, after which pid_ is not
 * signalled or waited for again, as the system may reuse the number.
 */
#include "tests/rtsp/player.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rtsp_test {

namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, so frames() is 0 before the first
// report.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Player::Player(const std::string& url, const std::string& dir, const std::string& name, double seconds,
               const std::vector<std::string>& output)
    : progress_path_(dir + "/" + name + ".progress"), messages_path_(dir + "/" + name + ".log") {
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-hide_banner",          "-loglevel", "warning",      "-rtsp_transport", "tcp", "-i",
        url,      "-t",       std::to_string(seconds), "-progress", progress_path_, "-stats_period",   "0.2"};
    args.insert(args.end(), output.begin(), output.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int log = open(messages_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_RDWR);
        // _exit() leaves the parent's copied stdio buffers and exit handlers alone; 126 means a
        // file could not be opened, 127 below that ffmpeg could not be started.
        if (log < 0 || null < 0) _exit(126);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
}

Player::~Player() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

long Player::frames() const {
    // The last complete report's "frame=N".
    const std::string text = read_file(progress_path_);
    const std::size_t at = text.rfind("frame=");
    if (at == std::string::npos) return 0;
    return std::atol(text.c_str() + at + 6);
}

bool Player::running() const {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal becomes 128 plus its number, so SIGKILL (9) reads as 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

bool Player::wait_beyond(long count, std::chrono::milliseconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (frames() > count) return true;
        // Read once more, since ffmpeg may have written its final report between the two checks.
        if (!running()) return frames() > count;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::optional<int> Player::wait_exit(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return status_;
}

// SIGINT lets ffmpeg finish its output and exit by itself. If it has not within 30 s, the result
// is empty and the destructor kills it.
std::optional<int> Player::stop() {
    if (running()) kill(pid_, SIGINT);
    return wait_exit(30s);
}

std::string Player::messages() const {
    return read_file(messages_path_);
}

std::string probe(const std::string& url, const std::string& options) {
    // options stays unquoted so it can hold several arguments. Errors are merged into the result,
    // so a failed probe can return text too.
    const std::string command = "timeout 60 ffprobe -v error -rtsp_transport tcp " + options +
                                " -select_streams v:0 -show_entries stream=codec_name,width,height -of "
                                "default=noprint_wrappers=1 '" +
                                url + "' 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

}  // namespace rtsp_test
