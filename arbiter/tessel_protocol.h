// The records that cross the arbitration socket between tessel_daemon and its clients.
// They travel as raw memory images in the host's byte order; both peers share one machine, so
// there is no framing, version or checksum. Each side owns its own copies.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Kinds of Message; the full 64-bit field is compared, anything else is invalid.
// One connection holds at most one region and one pending request: the daemon refuses a
// STARTADDRESS while the connection holds a region (and one of size 0), and ignores a REQUEST
// while the connection waits for its turn or holds it.
enum MessageType : uint64_t {
    STARTADDRESS = 1,  // reserve `size` bytes of accelerator memory (once, after connecting)
    REQUEST = 2,       // ask for the accelerator; answered when the turn comes
    DONE = 3,          // give the accelerator back; no answer
};

// Sent by the client.
struct Message {
    uint64_t type;
    uint64_t size;             // STARTADDRESS: bytes to reserve; otherwise 0
    uint64_t preruntime_size;  // STARTADDRESS: bytes at the region's end for pre-processing
};

// Sent by the daemon: a region (answer to STARTADDRESS), a refusal (all zero) or a grant
// ({0, 0, 1}, answer to REQUEST). Packed: 17 bytes on the wire.
struct __attribute__((packed)) Response {
    uint64_t runtime_address;
    uint64_t preruntime_address;
    uint8_t ok;
};

static_assert(sizeof(Message) == 24);
static_assert(offsetof(Message, size) == 8 && offsetof(Message, preruntime_size) == 16);
static_assert(sizeof(Response) == 17);
static_assert(offsetof(Response, preruntime_address) == 8 && offsetof(Response, ok) == 16);

namespace tessel {

inline constexpr const char* kDefaultSocketPath = "/run/tessel.sock";

// The socket the daemon listens on: TESSEL_SOCKET when set and non-empty (so that tests and
// side-by-side installations can use a private path), otherwise "/run/tessel.sock".
std::string socket_path();

// Fills the full sockaddr_un for `path`; its length is always sizeof(sockaddr_un). Returns false
// (errno = ENAMETOOLONG) when the path does not fit with its terminator, instead of silently
// binding or connecting to a truncated path.
bool make_address(const std::string& path, sockaddr_un& address);

}  // namespace tessel
