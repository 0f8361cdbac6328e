#include "app/startup.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "apps/tarvoai_driver.h"
#include "platform/device/device.h"

bool open_log_file() {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    const std::string path = std::string("logs/") + stamp + "_app_visicam.log";
    try {
        std::error_code ignored;
        std::filesystem::create_directories("logs", ignored);
        auto logger = spdlog::basic_logger_mt("logger", path);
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
    std::printf("Input : %s\n", "USB Camera");
    const char* stars = "************************************************";
    spdlog::info(stars);
    spdlog::info("  Halvar Tarvo-AI Sample Application");
    spdlog::info("  Model : metiuan Detection YOLOv6 | {}", model_dir);
    spdlog::info("  Input : {}", "USB Camera");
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

uint64_t init_tarvoai(int fd, int tarvo_max_freq) {
    tarvoai_data area{};
    errno = 0;
    if (device::ioctl(fd, TARVOAI_GET_MEMORY_AREA, &area) == -1) {
        std::fprintf(stderr, "[ERROR] Failed to get Tarvo-AI Memory Area : errno=%d\n", errno);
        std::fflush(stderr);
        return 0;
    }
    if (area.address == 0) return 0;
    if (set_tarvo_freq(fd, tarvo_max_freq) != 0) return 0;
    return area.address;
}

int wait_join(pthread_t thread, int timeout_seconds) {
    timespec deadline{};
    if (const int result = clock_gettime(CLOCK_REALTIME, &deadline); result != 0) return result;
    deadline.tv_sec += timeout_seconds;
    return pthread_timedjoin_np(thread, nullptr, &deadline);
}
