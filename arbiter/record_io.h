// Whole-record transfer on a stream socket, shared by the daemon and the client.
#pragma once

#include <cstddef>

namespace tessel {

// Sends all n bytes. Never raises SIGPIPE: a vanished peer comes back as -1 with errno EPIPE.
// `flags` are added to MSG_NOSIGNAL. Returns 0, or -1 with errno set (a torn send also fails).
int send_record(int fd, const void* data, std::size_t n, int flags = 0);

// Reads exactly n bytes, retrying after EINTR. Returns 0 when the whole record arrived; -1 with
// errno set on a failed read; -1 with errno ECONNRESET when the peer ended the connection
// before the record was complete (an end in the middle of a record counts as an end).
int recv_record(int fd, void* data, std::size_t n);

}  // namespace tessel
