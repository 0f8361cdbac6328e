#include "tvm/runtime/logging.h"

#include <ctime>
#include <iostream>

namespace tvm::runtime::detail {

LogInfo::LogInfo(const char* file, int line) : file_(file), line_(line) {}

LogInfo::~LogInfo() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // One write per line so that lines of several threads do not interleave.
    std::cerr << ("[" + std::string(stamp) + "] " + file_ + ":" + std::to_string(line_) + ": " + stream_.str() + "\n")
              << std::flush;
}

LogFatal::~LogFatal() noexcept(false) {
    throw Error(stream_.str());
}

}  // namespace tvm::runtime::detail
