/*
 * Chooses the socket path from the environment and turns a path into an address for bind or
 * connect.
 */
#include "arbiter/tessel_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessel {

std::string socket_path() {
    const char* env = std::getenv("TESSEL_SOCKET");
    return env && *env ? std::string(env) : std::string(kDefaultSocketPath);
}

bool make_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // With Linux's 108-byte sun_path, 107 characters pass; the memset above already left their
    // terminator.
    if (path.size() > sizeof address.sun_path - 1) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace tessel
