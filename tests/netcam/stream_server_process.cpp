#include "tests/netcam/stream_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/support/program_emulator.h"

extern char** environ;

namespace netcam_test {

namespace {

using namespace std::chrono_literals;

constexpr int kReadyWaitMs = 15000;  // a first GStreamer start scans the plug-ins
// A sanitizer build's program occasionally hangs in its start-up (before main) when the address
// space layout does not suit the sanitizer; such a start is abandoned and tried again.
constexpr int kLaunchAttempts = 3;

// The "ready PORT" line from `fd`, or -1.
int read_ready_port(int fd) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kReadyWaitMs) <= 0) return -1;
        char chunk[64];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return -1;
        text.append(chunk, size_t(got));
    }
    int port = -1;
    return std::sscanf(text.c_str(), "ready %d", &port) == 1 ? port : -1;
}

}  // namespace

StreamServer::StreamServer(std::string mode, std::vector<std::string> options)
    : mode_(std::move(mode)), options_(std::move(options)) {
    launch(0);
}

void StreamServer::launch(int port) {
    for (int attempt = 1; attempt < kLaunchAttempts; ++attempt)
        if (launch_once(port)) return;
    if (!launch_once(port)) throw std::runtime_error("visicam_stream_server " + mode_ + " did not come up");
}

StreamServer::~StreamServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(20ms);
    }
    kill();
}

bool StreamServer::launch_once(int port) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{mode_, "--port", std::to_string(port)};
    args.insert(args.end(), options_.begin(), options_.end());
    const std::string program = std::string(VISICAM_BIN_DIR) + "/visicam_stream_server";
    const std::vector<char*> argv = visicam_test::program_argv(program, args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    const int bound = read_ready_port(pipe_fds[0]);
    ::close(pipe_fds[0]);
    if (bound <= 0) {
        kill();
        return false;
    }
    port_ = bound;
    return true;
}

std::string StreamServer::url() const {
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    if (mode_ == "rtsp") return "rtsp://" + address + "/scene";
    if (mode_ == "mjpeg") return "http://" + address + "/scene.mjpg";
    return "http://" + address + "/";
}

std::string StreamServer::url_with_credentials(const std::string& user, const std::string& password) const {
    std::string text = url();
    text.insert(text.find("://") + 3, user + ":" + password + "@");
    return text;
}

void StreamServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void StreamServer::restart() {
    kill();
    launch(port_);
}

int closed_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);  // bound, never listening: connections are refused
    return port;
}

}  // namespace netcam_test
