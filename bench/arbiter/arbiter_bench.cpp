// Cost of one turn through tessel_daemon (REQUEST, grant, DONE) next to its floor: the same
// records ping-ponged over a bare Unix socket pair with nothing in between. Also the grant rate
// with 8 clients contending. The daemon is the real program on the simulated board, logging to
// /dev/null.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "arbiter/record_io.h"
#include "arbiter/tessel_protocol.h"

extern char** environ;

namespace {

std::string g_socket_path;

int connect_to_daemon() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    tessel::make_address(g_socket_path, address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One turn as an application takes it: REQUEST, wait for the grant, DONE.
bool take_turn(int fd) {
    const Message request{REQUEST, 0, 0}, done{DONE, 0, 0};
    Response grant{};
    return tessel::send_record(fd, &request, sizeof request) == 0 &&
           tessel::recv_record(fd, &grant, sizeof grant) == 0 && grant.ok == 1 &&
           tessel::send_record(fd, &done, sizeof done) == 0;
}

void BM_DaemonTurn(benchmark::State& state) {
    const int fd = connect_to_daemon();
    if (fd < 0) return state.SkipWithError("cannot connect to the daemon");
    for (auto _ : state)
        if (!take_turn(fd)) return state.SkipWithError("turn failed");
    ::close(fd);
}
BENCHMARK(BM_DaemonTurn)->UseRealTime();

// The floor: the same three records over a socket pair, answered by a thread that does nothing
// else.
void BM_SocketPingPongFloor(benchmark::State& state) {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    std::thread echo([peer = ends[1]] {
        Message message{};
        const Response grant{0, 0, 1};
        while (tessel::recv_record(peer, &message, sizeof message) == 0) {
            if (message.type == REQUEST) tessel::send_record(peer, &grant, sizeof grant);
        }
    });
    for (auto _ : state)
        if (!take_turn(ends[0])) state.SkipWithError("ping-pong failed");
    ::shutdown(ends[0], SHUT_RDWR);
    echo.join();
    ::close(ends[0]);
    ::close(ends[1]);
}
BENCHMARK(BM_SocketPingPongFloor)->UseRealTime();

void BM_DaemonContended(benchmark::State& state) {
    const int fd = connect_to_daemon();
    if (fd < 0) return state.SkipWithError("cannot connect to the daemon");
    for (auto _ : state)
        if (!take_turn(fd)) return state.SkipWithError("turn failed");
    state.counters["grants_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    ::close(fd);
}
BENCHMARK(BM_DaemonContended)->Threads(8)->UseRealTime();

// The daemon for the whole run, on a private socket.
class Daemon {
public:
    Daemon() {
        char pattern[] = "/tmp/tessel-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        g_socket_path = dir_ + "/tessel.sock";
        ::setenv("VISICAM_SIM", "1", 1);
        ::setenv("TESSEL_SOCKET", g_socket_path.c_str(), 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string program = std::string(VISICAM_BIN_DIR) + "/tessel_daemon";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int fd = connect_to_daemon();
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the daemon did not start");
    }
    ~Daemon() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Daemon daemon;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
