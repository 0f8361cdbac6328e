#pragma once
// The baseline sender: the same payload to every connected client over plain TCP, with no
// framing and no copy beyond the kernel's, optionally paced like the WebSocket server's cycle.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

class RawFanOut {
public:
    // Listens on a free loopback port; connect the clients, then call serve(clients).
    RawFanOut(std::string payload, std::chrono::nanoseconds pause);
    ~RawFanOut();
    RawFanOut(const RawFanOut&) = delete;
    RawFanOut& operator=(const RawFanOut&) = delete;

    int port() const { return listen_port; }
    // Accepts `clients` connections and starts sending on a thread of its own.
    void serve(int clients);

private:
    void run();

    const std::string payload;
    const std::chrono::nanoseconds pause;
    int listener = -1;
    int listen_port = 0;
    std::vector<int> connections;  // owned; written by serve before the thread starts
    std::atomic<bool> running{false};
    std::thread sender;
};
