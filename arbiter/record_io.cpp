/*
 * Loops over send and recv until a whole record has crossed a stream socket, since one call may
 * move only part of it.
 */
#include "arbiter/record_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace tessel {

int send_record(int fd, const void* data, std::size_t n, int flags) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t r = ::send(fd, bytes + sent, n - sent, flags | MSG_NOSIGNAL);
        if (r < 0) {
            // Nothing moved, so the retry resumes at the same offset.
            if (errno == EINTR) continue;
            return -1;
        }
        sent += static_cast<std::size_t>(r);
    }
    return 0;
}

int recv_record(int fd, void* data, std::size_t n) {
    auto* bytes = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, bytes + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            // An orderly end leaves errno unset by recv, so it is set here for callers that print
            // it.
            errno = ECONNRESET;
            return -1;
        }
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

}  // namespace tessel
