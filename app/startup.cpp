/*
 * Helpers for the start and end of a run: the log file, the banner, the accelerator's memory area
 * and frequency, and a join with a deadline. print_banner logs through spdlog's default logger, so
 * open_log_file has to succeed first for the banner to reach the run's file. Failures come back as
 * return values; the log and driver helpers also print the cause on standard error.
 */
#include "app/startup.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "apps/tarvoai_driver.h"
#include "camera/camera.h"
#include "platform/device/device.h"

namespace {

constexpr const char* kLogFolder = "logs";
constexpr std::string_view kLogSuffix = "_app_visicam";

// Earlier runs' log files in the log folder, newest first: "<time>_app_visicam.log" and their
// rotated "<time>_app_visicam.<n>.log", except those of the run named `this_run`.
std::vector<std::filesystem::path> earlier_logs(const std::string& this_run) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(kLogFolder, error)) {
        const std::string name = entry.path().filename().string();
        // rfind at position 0 is a starts-with test, so this run's rotated files are left out too.
        if (!entry.is_regular_file(error) || name.rfind(this_run, 0) == 0) continue;
        // The suffix is searched for anywhere in the name because rotated files carry a number
        // after it; their extension is still ".log".
        if (name.find(kLogSuffix) == std::string::npos || entry.path().extension() != ".log") continue;
        // A time that cannot be read comes back as the smallest value, so such a file sorts as the
        // oldest and is among the first to be removed.
        found.emplace_back(entry.last_write_time(error), entry.path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> paths;
    for (auto& [time, path] : found) paths.push_back(std::move(path));
    return paths;
}

}  // namespace

namespace {

spdlog::level::level_enum spdlog_level(LogLevel level) {
    switch (level) {
        case LogLevel::warn:
            return spdlog::level::warn;
        case LogLevel::error:
            return spdlog::level::err;
        case LogLevel::off:
            return spdlog::level::off;
        // Leaves the switch for the final return, which also covers a value outside the
        // enumerators.
        case LogLevel::info:
            break;
    }
    return spdlog::level::info;
}

}  // namespace

// Meant to be called once per process: spdlog registers the name "logger", and a second
// registration throws, which ends here as false.
bool open_log_file(const LogLimits& limits, LogLevel level) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    const std::string this_run = std::string(stamp) + std::string(kLogSuffix);
    const std::string path = std::string(kLogFolder) + "/" + this_run + ".log";
    try {
        // Errors from creating the folder or removing old files are dropped on purpose; if the log
        // file then cannot be opened, spdlog throws and the catch below reports it.
        std::error_code ignored;
        std::filesystem::create_directories(kLogFolder, ignored);
        const std::vector<std::filesystem::path> earlier = earlier_logs(this_run);
        // The list is newest first, so the tail is what goes: with limits.files = 5 and 8 earlier
        // logs, indexes 5, 6 and 7 are removed. limits.files must be at least 1, because the
        // rotation count below is files - 1 converted to an unsigned type.
        for (size_t i = static_cast<size_t>(limits.files); i < earlier.size(); ++i)
            std::filesystem::remove(earlier[i], ignored);
        // spdlog keeps `files - 1` rotated files beside the current one.
        auto logger = spdlog::rotating_logger_mt("logger", path, static_cast<size_t>(limits.max_bytes),
                                                 static_cast<size_t>(limits.files - 1));
        logger->set_level(spdlog_level(level));
        spdlog::set_default_logger(logger);
        return true;
    } catch (const spdlog::spdlog_ex& error) {
        std::fprintf(stderr, "[ERROR] Failed to create the log file %s: %s\n", path.c_str(), error.what());
        return false;
    }
}

void print_banner(const std::string& model_dir, int tarvo_max_freq, int tarvoai_freq) {
    std::puts("Halvar Tarvo-AI Sample Application");
    std::printf("Model : metiuan Detection YOLOv6 | %s\n", model_dir.c_str());
    // "USB Camera", or the network camera's address with its credentials hidden.
    const std::string input = Camera::input_name();
    std::printf("Input : %s\n", input.c_str());
    const char* stars = "************************************************";
    // Logged at info level, so a log opened at warn, error or off lacks the banner while the
    // console still shows it.
    spdlog::info(stars);
    spdlog::info("  Halvar Tarvo-AI Sample Application");
    spdlog::info("  Model : metiuan Detection YOLOv6 | {}", model_dir);
    spdlog::info("  Input : {}", input);
    spdlog::info(stars);
    std::printf("Argument : <TARVO0_max_freq_factor> = %d\n", tarvo_max_freq);
    std::printf("Argument : <AI-MAC_freq_factor> = %d\n", tarvoai_freq);
    std::fflush(stdout);
}

int set_tarvo_freq(int fd, int tarvo_max_freq) {
    uint32_t factor = static_cast<uint32_t>(tarvo_max_freq);
    errno = 0;
    if (device::ioctl(fd, TARVOAI_SET_MAX_FREQ, &factor) == -1) {
        std::fprintf(stderr, "[ERROR] Failed to set Tarvo Max Frequency : errno=%d\n", errno);
        std::fflush(stderr);
        return -1;
    }
    return 0;
}

// Callers test the address: it is 0 when the area request fails, when the driver itself reports 0
// (no message then), and when the frequency is refused even though an area was found.
tarvoai_data init_tarvoai(int fd, int tarvo_max_freq) {
    tarvoai_data area{};
    errno = 0;
    if (device::ioctl(fd, TARVOAI_GET_MEMORY_AREA, &area) == -1) {
        std::fprintf(stderr, "[ERROR] Failed to get Tarvo-AI Memory Area : errno=%d\n", errno);
        std::fflush(stderr);
        return {};
    }
    if (area.address == 0) return {};
    if (set_tarvo_freq(fd, tarvo_max_freq) != 0) return {};
    return area;
}

// Returns an error number rather than setting errno. On ETIMEDOUT the thread has not been joined
// and is still running.
int wait_join(pthread_t thread, int timeout_seconds) {
    timespec deadline{};
    if (const int result = clock_gettime(CLOCK_REALTIME, &deadline); result != 0) return result;
    // The deadline is an absolute time; adding whole seconds leaves the nanoseconds in range, so
    // no carry is needed.
    deadline.tv_sec += timeout_seconds;
    return pthread_timedjoin_np(thread, nullptr, &deadline);
}
