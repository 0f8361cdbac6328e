// The application's side of the arbitration protocol: one connection to tessel_daemon, through
// which the application obtains its accelerator memory region and takes its turns.
//
// One instance is shared by the application's threads, but the protocol allows one outstanding
// request per connection, so callers use it from one thread at a time; the class takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arbiter/tessel_protocol.h"

class TesselClient {
public:
    explicit TesselClient(const std::string& socket_path = tessel::socket_path());
    ~TesselClient();
    TesselClient(const TesselClient&) = delete;
    TesselClient& operator=(const TesselClient&) = delete;

    // Connects to the daemon's socket; callers call it only while sock is -1.
    bool connectToDaemon();
    // Reserves a region: (runtime address, pre-runtime address), or (0, 0) on any failure.
    std::pair<uint64_t, uint64_t> requestStartAndPreAddress(uint64_t size, uint64_t preruntime_size);
    // Blocks until the daemon grants the accelerator; false on any failure.
    bool sendRequest();
    // Sends one record (the application's DONE) and reads nothing back.
    bool sendMessage(const Message& message);

    std::string socket_path;
    int sock;        // -1 while not connected; the application tests it directly
    bool connected;  // set by a successful connectToDaemon, never cleared
};
