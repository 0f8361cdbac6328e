// tessel_daemon: shares the one accelerator between applications. It reads the accelerator's
// reserved memory area once, hands each client a private region of it, and grants the
// accelerator to one client at a time in the order of their requests, taking the grant back on
// DONE, on disconnection, or 5 seconds after the grant.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel {

// The most clients served at once. A connection beyond it is accepted and closed at once (the
// client sees the end of the stream), so that local programs, however many connections they
// open, cannot exhaust the daemon's threads, descriptors or memory.
inline constexpr std::size_t kMaxClients = 64;

// The socket's permissions: owner and group may connect (connecting needs write permission).
// The group is TESSEL_SOCKET_GROUP's (a group name), or the daemon's own group when that is unset.
inline constexpr mode_t kSocketMode = 0660;

// "0x" and the value in lower-case hexadecimal, at least 8 digits.
std::string to_hex(uint64_t value);

// The whole daemon: start-up, serving until SIGINT or SIGTERM, shutdown.
// Returns 1 when it cannot start (also for a TESSEL_SOCKET_GROUP that names no group), 0 after an
// orderly shutdown.
int run_daemon();

}  // namespace tessel
