// The runtime's error exception and its two logs: an informational line on standard error with
// time, file and line, and the fatal log, which raises the error with the given text.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace tvm::runtime {

// Every failure inside the runtime is raised as this; what() is the message alone.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// Collects one message; the destructor writes it out.
class LogInfo {
public:
    LogInfo(const char* file, int line);
    ~LogInfo();
    LogInfo(const LogInfo&) = delete;
    LogInfo& operator=(const LogInfo&) = delete;
    std::ostream& stream() { return stream_; }

private:
    const char* file_;
    int line_;
    std::ostringstream stream_;
};

// Collects one message; the destructor raises it as Error (hence noexcept(false)).
class LogFatal {
public:
    LogFatal() = default;
    [[noreturn]] ~LogFatal() noexcept(false);
    LogFatal(const LogFatal&) = delete;
    LogFatal& operator=(const LogFatal&) = delete;
    std::ostream& stream() { return stream_; }

private:
    std::ostringstream stream_;
};

}  // namespace detail
}  // namespace tvm::runtime

#define VISICAM_TVM_LOG_INFO ::tvm::runtime::detail::LogInfo(__FILE__, __LINE__).stream()
#define VISICAM_TVM_LOG_FATAL ::tvm::runtime::detail::LogFatal().stream()
// LOG(INFO) << ...; LOG(FATAL) << ... (raises tvm::runtime::Error).
#define LOG(level) VISICAM_TVM_LOG_##level
