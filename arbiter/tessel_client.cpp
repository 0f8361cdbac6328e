#include "arbiter/tessel_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "arbiter/record_io.h"

namespace {

// A new connected stream socket to `path`, or -1 with errno set. `flags` are added to the
// socket's type (SOCK_NONBLOCK makes the connect itself non-blocking; it is cleared again once
// connected, so that the protocol's reads block as they should).
int connect_socket(const std::string& path, int flags, bool report) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd == -1) {
        if (report) std::perror("[TesselClient] socket");
        return -1;
    }
    sockaddr_un address{};
    if (!tessel::make_address(path, address) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (report) std::perror("[TesselClient] connect");
        ::close(fd);
        return -1;
    }
    if ((flags & SOCK_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TesselClient::TesselClient(const std::string& path) : socket_path(path), sock(-1), connected(false) {
    std::printf("[TesselClient] Initializing TesselClient with socket path: %s\n", socket_path.c_str());
}

TesselClient::~TesselClient() {
    if (sock != -1) {
        ::close(sock);
        sock = -1;
    }
}

bool TesselClient::connectToDaemon() {
    struct stat info {};
    if (::stat(socket_path.c_str(), &info) != 0) {
        std::perror("[TesselClient] stat");
        std::fprintf(stderr, "[TesselClient] Socket not found: %s\n", socket_path.c_str());
        return false;
    }
    sock = connect_socket(socket_path, 0, true);
    if (sock == -1) return false;
    connected = true;
    lost_ = false;
    return true;
}

bool TesselClient::try_reconnect() {
    if (sock != -1) return true;
    sock = connect_socket(socket_path, SOCK_NONBLOCK, false);
    if (sock == -1) return false;
    connected = true;
    lost_ = false;
    std::printf("[TesselClient] Connected to the daemon at %s\n", socket_path.c_str());
    std::fflush(stdout);
    return true;
}

void TesselClient::lose_connection() {
    if (sock == -1) return;
    ::close(sock);
    sock = -1;
    lost_ = true;
    std::fprintf(stderr, "[TesselClient] Lost the connection to the daemon at %s\n", socket_path.c_str());
}

std::pair<uint64_t, uint64_t> TesselClient::requestStartAndPreAddress(uint64_t size, uint64_t preruntime_size) {
    if (sock == -1) return {0, 0};
    const Message message{STARTADDRESS, size, preruntime_size};
    if (tessel::send_record(sock, &message, sizeof message) != 0) {
        std::perror("[TesselClient] send Message");
        lose_connection();
        return {0, 0};
    }
    Response response{};
    if (tessel::recv_record(sock, &response, sizeof response) != 0) {
        std::perror("[TesselClient] recv Response");
        lose_connection();
        return {0, 0};
    }
    if (response.ok == 0) {
        std::fprintf(stderr, "[TesselClient] Failed to receive OK response for STARTADDRESS\n");
        return {0, 0};
    }
    // Copied out of the packed record: its fields cannot be bound to references.
    const uint64_t runtime_address = response.runtime_address;
    const uint64_t preruntime_address = response.preruntime_address;
    std::printf("[TesselClient] Received STARTADDRESS response: runtime=%llu preruntime=%llu\n",
                static_cast<unsigned long long>(runtime_address), static_cast<unsigned long long>(preruntime_address));
    return {runtime_address, preruntime_address};
}

TurnResult TesselClient::sendRequest() {
    if (sock == -1) {
        if (!lost_) std::fprintf(stderr, "[TesselClient] Failed to send request access\n");
        return {TurnOutcome::kNotConnected};
    }
    const Message message{REQUEST, 0, 0};
    if (tessel::send_record(sock, &message, sizeof message) != 0) {
        std::perror("[TesselClient] send");
        std::fprintf(stderr, "[TesselClient] Failed to send request access\n");
        lose_connection();
        return {TurnOutcome::kLost};
    }
    Response response{};
    if (tessel::recv_record(sock, &response, sizeof response) != 0) {
        std::perror("[TesselClient] recv");
        std::fprintf(stderr, "[TesselClient] Failed to receive response for request access\n");
        lose_connection();
        return {TurnOutcome::kLost};
    }
    if (response.ok == 0) {
        std::fprintf(stderr, "[TesselClient] Failed to receive response for request access\n");
        return {TurnOutcome::kRefused};
    }
    return {TurnOutcome::kGranted};
}

bool TesselClient::sendMessage(const Message& message) {
    if (sock == -1) return false;
    if (tessel::send_record(sock, &message, sizeof message) != 0) {
        std::perror("[TesselClient] send");
        lose_connection();
        return false;
    }
    return true;
}
