/*
 * Keeps one stream connection to the daemon and exchanges fixed-size records over it, each request
 * being followed by a blocking read of its Response. A sock of -1 means not connected, and every
 * request checks it first. A failed transfer goes through lose_connection, which closes the socket
 * so that try_reconnect can open a new one. last_failure_ and lost_ carry state between calls to
 * keep repeated failures from printing the same lines again.
 */
#include "arbiter/tessel_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "arbiter/record_io.h"

namespace {

// A new connected stream socket to `path`, or -1 with errno set and *failed_call naming the call
// that failed. `flags` are added to the socket's type (SOCK_NONBLOCK makes the connect itself
// non-blocking; it is cleared again once connected, so that the protocol's reads block as they
// should).
int connect_socket(const std::string& path, int flags, const char** failed_call) {
    *failed_call = "socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd == -1) return -1;
    *failed_call = "connect";
    sockaddr_un address{};
    if (!tessel::make_address(path, address) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and the caller reports the connect error from it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    *failed_call = "fcntl";
    // Only O_NONBLOCK is removed, the other status flags stay. Left set, it would make recv_record
    // fail with EAGAIN whenever the reply had not arrived yet.
    if ((flags & SOCK_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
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
    const char* failed_call = "stat";
    // If stat fails, sock stays -1 and failed_call still says "stat", so the report below names
    // the missing path rather than a connect error.
    if (::stat(socket_path.c_str(), &info) == 0) sock = connect_socket(socket_path, 0, &failed_call);
    if (sock == -1) {
        report_connect_failure(failed_call, errno);
        return false;
    }
    // Read before joined() clears last_failure_. A first attempt that succeeds therefore prints
    // nothing here.
    const bool after_failures = !last_failure_.empty();
    joined();
    if (after_failures) announce_connection();
    return true;
}

// Suited to repeated calls: a failed attempt prints nothing, and the non-blocking connect returns
// at once instead of waiting when the daemon's backlog is full.
bool TesselClient::try_reconnect() {
    if (sock != -1) return true;
    const char* failed_call = nullptr;
    sock = connect_socket(socket_path, SOCK_NONBLOCK, &failed_call);
    if (sock == -1) return false;
    joined();
    announce_connection();
    return true;
}

void TesselClient::report_connect_failure(const char* failed_call, int error) {
    std::string failure = std::string(failed_call) + ": " + std::strerror(error);
    // Polling with the same error prints once; a change, say from "stat" to "connect", prints
    // again.
    if (failure == last_failure_) return;
    std::fprintf(stderr, "[TesselClient] %s\n", failure.c_str());
    if (std::string_view(failed_call) == "stat")
        std::fprintf(stderr, "[TesselClient] Socket not found: %s\n", socket_path.c_str());
    last_failure_ = std::move(failure);
}

void TesselClient::joined() {
    connected = true;
    lost_ = false;
    last_failure_.clear();
}

void TesselClient::announce_connection() const {
    std::printf("[TesselClient] Connected to the daemon at %s\n", socket_path.c_str());
    // Output to a pipe or file is block-buffered, so without the flush this line could appear much
    // later.
    std::fflush(stdout);
}

// Callers print errno before coming here, since close may change it. Setting lost_ quiets
// sendRequest until joined() clears it.
void TesselClient::lose_connection() {
    if (sock == -1) return;
    ::close(sock);
    sock = -1;
    lost_ = true;
    std::fprintf(stderr, "[TesselClient] Lost the connection to the daemon at %s\n", socket_path.c_str());
}

// Returns the runtime address, then the pre-processing one. {0, 0} stands for every failure, but a
// refusal (ok of 0) leaves the connection open, while a failed transfer closes it.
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
        // After a loss the message has already been printed once, so further calls return
        // kNotConnected silently.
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
    // Blocks until the daemon has sent a whole Response, with no timeout set here.
    if (tessel::recv_record(sock, &response, sizeof response) != 0) {
        std::perror("[TesselClient] recv");
        std::fprintf(stderr, "[TesselClient] Failed to receive response for request access\n");
        lose_connection();
        return {TurnOutcome::kLost};
    }
    if (response.ok == 0) {
        std::fprintf(stderr, "[TesselClient] Failed to receive response for request access\n");
        // The record exchange itself was complete, so the socket stays usable for another request.
        return {TurnOutcome::kRefused};
    }
    return {TurnOutcome::kGranted};
}

// Does not read a reply. If the daemon answered such a message, its Response would stay in the
// stream and be taken as the answer to the next request.
bool TesselClient::sendMessage(const Message& message) {
    if (sock == -1) return false;
    if (tessel::send_record(sock, &message, sizeof message) != 0) {
        std::perror("[TesselClient] send");
        lose_connection();
        return false;
    }
    return true;
}
