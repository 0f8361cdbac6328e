/*
 * Launches weston as a child process and polls until its socket file exists, the child ends or
 * time runs out. On success the constructor points this process's environment at the new
 * compositor, so clients have to connect after it; on failure ready_ stays false and error_ holds
 * the reason, with weston's log where it got that far. A positive pid_ stands for a child not yet
 * reaped, and stop() depends on that to decide whether there is anything to signal. The
 * environment changes apply to the whole process and outlast the session object.
 */
#include "tests/display/weston_session.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace display_test {

namespace {

constexpr auto start_deadline = std::chrono::seconds(15);
constexpr auto stop_deadline = std::chrono::seconds(5);
constexpr auto poll_step = std::chrono::milliseconds(10);

// With WNOHANG waitpid returns 0 while the child runs and its pid once, when it is reaped. After a
// true result the pid may belong to another process, so callers must drop it.
bool has_ended(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Waits for `pid` to end within `deadline`; true when it ended (and was reaped).
bool wait_for_end(pid_t pid, std::chrono::steady_clock::duration deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (has_ended(pid)) return true;
        std::this_thread::sleep_for(poll_step);
    }
    return false;
}

// A file that cannot be opened gives an empty string, so error texts can be built before weston
// has written a log.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string weston_program() {
    for (const char* candidate : {"/usr/bin/weston", "/usr/local/bin/weston"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

RuntimeDir::RuntimeDir() {
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, which then holds the final path.
    std::string pattern = (std::filesystem::temp_directory_path() / "visicam-wl-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

RuntimeDir::~RuntimeDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void use_compositor(const std::filesystem::path& runtime_dir, const std::string& socket_name) {
#ifdef VISICAM_MESA_SOFTWARE_DRIVER
    // EGL unloads Mesa's driver when the display is terminated, and the blocks the driver still
    // pointed to then look leaked to LeakSanitizer. Keeping the driver loaded keeps them reachable.
    static void* const software_driver = dlopen(VISICAM_MESA_SOFTWARE_DRIVER, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    (void)software_driver;
#endif
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    setenv("WAYLAND_DISPLAY", socket_name.c_str(), 1);
    setenv("EGL_PLATFORM", "wayland", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

WestonSession::WestonSession() : socket_name_("visicam-test-" + std::to_string(getpid())) {
    const std::string program = weston_program();
    if (program.empty()) {
        error_ = "weston is not installed";
        return;
    }
    const auto log = runtime_dir_.path() / "weston.log";
    std::vector<std::string> args = {program,
                                     "--backend=headless-backend.so",
                                     "--use-pixman",
                                     "--no-config",
                                     "--idle-time=0",
                                     "--width=1920",
                                     "--height=1080",
                                     "--socket=" + socket_name_,
                                     "--log=" + log.string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until posix_spawn has
    // returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // weston reads its runtime directory from the environment it inherits.
    setenv("XDG_RUNTIME_DIR", runtime_dir_.path().c_str(), 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that the helper clients weston launches can be stopped with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's group id equal to its pid, which lets stop() address the whole
    // group as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        pid_ = -1;
        error_ = "could not start weston";
        return;
    }

    const auto socket = runtime_dir_.path() / socket_name_;
    const auto until = std::chrono::steady_clock::now() + start_deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(socket)) {
            ready_ = true;
            use_compositor(runtime_dir_.path(), socket_name_);
            return;
        }
        if (has_ended(pid_)) {
            // has_ended() has already reaped the child; clearing pid_ keeps the destructor from
            // signalling a reused pid.
            pid_ = -1;
            error_ = "weston ended at start: " + file_text(log);
            return;
        }
        std::this_thread::sleep_for(poll_step);
    }
    error_ = "weston did not open its socket: " + file_text(log);
    stop();
}

WestonSession::~WestonSession() {
    stop();
}

void WestonSession::stop() {
    // Makes a second call do nothing, and keeps kill() from getting 0 or -1, which address whole
    // sets of processes.
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    kill(pid_, SIGTERM);
    if (!wait_for_end(pid_, stop_deadline)) {
        // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows gets its
        // child.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Helper clients weston launched (keyboard, desktop shell) are in its group.
    kill(-group, SIGTERM);
    pid_ = -1;
}

}  // namespace display_test
