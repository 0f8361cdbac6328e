#include "arbiter/tessel_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "arbiter/record_io.h"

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
    sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock == -1) {
        std::perror("[TesselClient] socket");
        return false;
    }
    sockaddr_un address{};
    if (!tessel::make_address(socket_path, address) ||
        ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("[TesselClient] connect");
        ::close(sock);
        sock = -1;
        return false;
    }
    connected = true;
    return true;
}

std::pair<uint64_t, uint64_t> TesselClient::requestStartAndPreAddress(uint64_t size, uint64_t preruntime_size) {
    if (sock == -1) return {0, 0};
    const Message message{STARTADDRESS, size, preruntime_size};
    if (tessel::send_record(sock, &message, sizeof message) != 0) {
        std::perror("[TesselClient] send Message");
        return {0, 0};
    }
    Response response{};
    if (tessel::recv_record(sock, &response, sizeof response) != 0) {
        std::perror("[TesselClient] recv Response");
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

bool TesselClient::sendRequest() {
    if (sock == -1) {
        std::fprintf(stderr, "[TesselClient] Failed to send request access\n");
        return false;
    }
    const Message message{REQUEST, 0, 0};
    if (tessel::send_record(sock, &message, sizeof message) != 0) {
        std::perror("[TesselClient] send");
        std::fprintf(stderr, "[TesselClient] Failed to send request access\n");
        return false;
    }
    Response response{};
    if (tessel::recv_record(sock, &response, sizeof response) != 0) {
        std::perror("[TesselClient] recv");
        std::fprintf(stderr, "[TesselClient] Failed to receive response for request access\n");
        return false;
    }
    if (response.ok == 0) {
        std::fprintf(stderr, "[TesselClient] Failed to receive response for request access\n");
        return false;
    }
    return true;
}

bool TesselClient::sendMessage(const Message& message) {
    if (sock == -1) return false;
    if (tessel::send_record(sock, &message, sizeof message) != 0) {
        std::perror("[TesselClient] send");
        return false;
    }
    return true;
}
