#include "tests/stream/stream_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace stream_test {
namespace {

const std::string kProbe = std::string(VISICAM_SOURCE_DIR) + "/tests/stream/ws_probe.py";

// Owns one socket descriptor.
class Socket {
public:
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

bool can_listen(int family, int port) {
    const Socket socket(family);
    if (socket.get() < 0) return false;
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        // Like a dual-stack server: fails when an IPv4 or IPv6 listener holds the port.
        const int off = 0;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
    }
    return ::listen(socket.get(), 1) == 0;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

nlohmann::json parse_report(const std::string& command) {
    const std::string output = run_capture(command);
    try {
        return nlohmann::json::parse(output);
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error("probe printed no report: " + output + " (" + error.what() + ")");
    }
}

}  // namespace

int free_port() {
    // Below the kernel's range for outgoing connections (32768 and up), so that no client of a
    // test running beside this one takes the port between this check and the program's bind, and
    // at random, so that two tests rarely try the same one.
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port(20000, 32767);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int candidate = port(pick);
        if (port_is_free(candidate)) return candidate;
    }
    throw std::runtime_error("no free port");
}

bool port_is_free(int port) {
    return can_listen(AF_INET, port) && can_listen(AF_INET6, port);
}

PortHolder::PortHolder(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
}

PortHolder::~PortHolder() {
    ::close(fd);
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int established_connections(int port) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address   st ...": address as HEX:PORT, state 01 = ESTABLISHED.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && state == "01" &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
                ++count;
            }
        }
    }
    return count;
}

namespace {
int tasks_listed() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}
}  // namespace

int thread_count() {
    // Sanitizer runtimes start a helper thread with the process's first extra thread; start and
    // end one thread first so that the helper is already counted.
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    // A thread just joined can still be listed for a moment: the kernel wakes the joining thread
    // before it removes the finished one. The count is the first that three reads 2 ms apart agree
    // on, within a second.
    int count = tasks_listed();
    for (int agreeing = 1, reads = 0; agreeing < 3 && reads < 500; ++reads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int now = tasks_listed();
        agreeing = now == count ? agreeing + 1 : 1;
        count = now;
    }
    return count;
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string run_capture(const std::string& command) {
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    ::pclose(pipe);
    return output;
}

TempFile::TempFile(const std::string& bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "stream-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
    file = directory / "payload";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

namespace {

// The probe's options for request headers and TLS.
std::string connection_arguments(const ConnectionOptions& options) {
    std::string arguments;
    for (const auto& header : options.headers) arguments += " --header " + quoted(header);
    if (!options.tls_ca.empty()) arguments += " --tls-ca " + quoted(options.tls_ca);
    return arguments;
}

}  // namespace

nlohmann::json probe_ws(int port, const std::string& protocol, const ProbeOptions& options) {
    std::string command = "/usr/bin/python3 " + quoted(kProbe) + " ws " + std::to_string(port) + " " +
                          quoted(protocol) + " --clients " + std::to_string(options.clients) + " --messages " +
                          std::to_string(options.messages) + " --seconds " + std::to_string(options.seconds);
    for (const auto& file : options.expect_files) command += " --expect " + quoted(file);
    if (options.until >= 0) command += " --until " + std::to_string(options.until);
    if (!options.send.empty()) command += " --send " + quoted(options.send);
    if (!options.ready_file.empty()) command += " --ready-file " + quoted(options.ready_file);
    return parse_report(command + connection_arguments(options));
}

nlohmann::json probe_http(int port, const std::string& method, const std::string& path,
                          const ConnectionOptions& options) {
    return parse_report("/usr/bin/python3 " + quoted(kProbe) + " http " + std::to_string(port) + " " + quoted(method) +
                        " " + quoted(path) + connection_arguments(options));
}

nlohmann::json stall_ws(int port, const std::string& protocol, int clients, double seconds,
                        const std::string& ready_file, const std::string& stop_file) {
    return parse_report("/usr/bin/python3 " + quoted(kProbe) + " stall " + std::to_string(port) + " " +
                        quoted(protocol) + " --clients " + std::to_string(clients) + " --seconds " +
                        std::to_string(seconds) + " --ready-file " + quoted(ready_file) + " --stop-file " +
                        quoted(stop_file));
}

RawConnection::RawConnection(int port, const char* ip) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    connected_ = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() {
    if (fd >= 0) ::close(fd);
}

std::string RawConnection::exchange(const std::string& request, std::chrono::milliseconds quiet) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string reply;
    std::array<char, 4096> chunk{};
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, static_cast<int>(quiet.count())) == 1) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        reply.append(chunk.data(), static_cast<size_t>(n));
    }
    return reply;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> chunk{};
    pollfd readable{fd, POLLIN, 0};
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (::poll(&readable, 1, static_cast<int>(left.count()) + 1) != 1) continue;
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) return true;  // end of stream, or reset
    }
    return false;
}

namespace {

HttpAnswer parse_answer(const std::string& raw) {
    HttpAnswer answer;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const std::size_t next = raw.find("\r\n", line);
        const std::string header = raw.substr(line, next - line);
        const std::size_t colon = header.find(':');
        std::string name = header.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
        line = next + 2;
    }
    answer.body = raw.substr(end + 4);
    return answer;
}

}  // namespace

HttpAnswer http_get(int port, const std::string& target, const std::string& extra_headers) {
    RawConnection connection(port);
    // The server closes once the answer is out; the pause allowed is only a guard.
    return parse_answer(connection.exchange(
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers + "\r\n",
        std::chrono::seconds(20)));
}

}  // namespace stream_test
