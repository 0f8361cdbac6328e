// Pictures per second that each of 1 and 8 clients receives from the streaming server, for a
// picture of 200 KB (a 1920 x 1080 JPEG at quality 80 is of that order). Baselines in the same
// run: a plain TCP sender with the same 33 ms cycle (what any server with that pause could
// deliver) and one without a pause (what the machine's loopback can carry).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "bench/stream/raw_fan_out.h"
#include "bench/stream/stream_readers.h"
#include "stream/ws_server.h"

namespace {

constexpr size_t kPictureBytes = 200 * 1024;

std::string picture_bytes() {
    std::mt19937 generator(7);
    std::string bytes(kPictureBytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

template <class Reader>
long fewest(const std::vector<std::unique_ptr<Reader>>& readers) {
    long least = readers.front()->messages();
    for (const auto& r : readers) least = std::min(least, r->messages());
    return least;
}

// One iteration = every client has received one more whole picture.
template <class Reader>
void measure(benchmark::State& state, const std::vector<std::unique_ptr<Reader>>& readers) {
    // Wait for the first picture everywhere, so set-up and handshakes are not measured.
    while (fewest(readers) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long start_total = 0;
    for (const auto& r : readers) start_total += r->messages();
    for (auto _ : state) {
        const long target = fewest(readers) + 1;
        while (fewest(readers) < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    long total = 0;
    long wrong = 0;
    for (const auto& r : readers) {
        total += r->messages();
        wrong += r->wrong_sizes();
    }
    const double clients = static_cast<double>(readers.size());
    state.counters["pictures_per_s_per_client"] =
        benchmark::Counter(static_cast<double>(total - start_total) / clients, benchmark::Counter::kIsRate);
    state.counters["torn_pictures"] = static_cast<double>(wrong);
}

void BM_WSServerFanOut(benchmark::State& state) {
    const std::string bytes = picture_bytes();
    WSServer server;
    server.setFrame(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    const int port = free_port();
    if (!server.start(port)) {
        state.SkipWithError("server did not start");
        return;
    }
    std::vector<std::unique_ptr<WebSocketReader>> readers;
    for (int i = 0; i < state.range(0); ++i) {
        readers.push_back(std::make_unique<WebSocketReader>(port, "mjpeg", kPictureBytes));
    }
    measure(state, readers);
    readers.clear();
    server.stop();
}

void raw_fan_out(benchmark::State& state, std::chrono::nanoseconds pause) {
    RawFanOut sender(picture_bytes(), pause);
    std::vector<std::unique_ptr<RawReader>> readers;
    for (int i = 0; i < state.range(0); ++i) {
        readers.push_back(std::make_unique<RawReader>(sender.port(), kPictureBytes));
    }
    sender.serve(static_cast<int>(state.range(0)));
    measure(state, readers);
}

void BM_TcpFanOutSameCycle(benchmark::State& state) {
    raw_fan_out(state, std::chrono::milliseconds(33));
}

void BM_TcpFanOutNoPause(benchmark::State& state) {
    raw_fan_out(state, std::chrono::nanoseconds(0));
}

}  // namespace

BENCHMARK(BM_WSServerFanOut)->Arg(1)->Arg(8)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpFanOutSameCycle)->Arg(1)->Arg(8)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpFanOutNoPause)->Arg(1)->Arg(8)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
