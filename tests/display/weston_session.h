#pragma once
// A private headless weston for display tests and benchmarks: its own runtime directory (mode
// 0700) and socket name, the pixman (CPU) renderer, and Mesa's software rendering for the
// client's EGL. The compositor and everything it launched are stopped by the destructor.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace display_test {

// Path of the weston program, empty when it is not installed.
std::string weston_program();

// Private runtime directory with mode 0700, removed with its contents on destruction.
class RuntimeDir {
public:
    RuntimeDir();
    ~RuntimeDir();
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points this process's Wayland clients at `socket_name` inside `runtime_dir` and selects
// Mesa's software rendering for EGL.
void use_compositor(const std::filesystem::path& runtime_dir, const std::string& socket_name);

class WestonSession {
public:
    WestonSession();  // starts weston; check ready() and error()
    ~WestonSession();
    WestonSession(const WestonSession&) = delete;
    WestonSession& operator=(const WestonSession&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const RuntimeDir& runtime_dir() const { return runtime_dir_; }
    const std::string& socket_name() const { return socket_name_; }

private:
    void stop();

    RuntimeDir runtime_dir_;
    std::string socket_name_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string error_;
};

}  // namespace display_test
