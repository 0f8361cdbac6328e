// tessel_daemon: shares the one accelerator between applications. It reads the accelerator's
// reserved memory area once, hands each client a private region of it, and grants the
// accelerator to one client at a time in the order of their requests, taking the grant back on
// DONE, on disconnection, or 5 seconds after the grant.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// "0x" and the value in lower-case hexadecimal, at least 8 digits.
std::string to_hex(uint64_t value);

// The whole daemon: start-up, serving until SIGINT or SIGTERM, shutdown.
// Returns 1 when it cannot start, 0 after an orderly shutdown.
int run_daemon();

}  // namespace tessel
