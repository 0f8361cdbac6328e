/*
 * Sends one fixed payload over loopback TCP to a set of clients, round after round. The
 * constructor opens the listening port, serve takes in the clients and starts the thread, and run
 * writes to the connections one after another, so a slow client holds up the others. The running
 * flag and the connection list are shared with that thread.
 */
#include "bench/stream/raw_fan_out.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

RawFanOut::RawFanOut(std::string bytes, std::chrono::nanoseconds pause_between_rounds)
    : payload(std::move(bytes)), pause(pause_between_rounds), listener(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the address is 0, so the kernel chooses one, and getsockname reads it back.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("baseline sender cannot listen");
    }
    listen_port = ntohs(address.sin_port);
}

RawFanOut::~RawFanOut() {
    running.store(false, std::memory_order_release);
    for (const int fd : connections) ::shutdown(fd, SHUT_RDWR);  // ends a blocked send
    // Joined before the closes, so the thread cannot send on a descriptor number already closed or
    // reused.
    if (sender.joinable()) sender.join();
    for (const int fd : connections) ::close(fd);
    ::close(listener);
}

void RawFanOut::serve(int clients) {
    for (int i = 0; i < clients; ++i) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) throw std::runtime_error("baseline sender cannot accept");
        connections.push_back(fd);
    }
    running.store(true, std::memory_order_release);
    sender = std::thread(&RawFanOut::run, this);
}

void RawFanOut::run() {
    while (running.load(std::memory_order_acquire)) {
        for (const int fd : connections) {
            size_t sent = 0;
            while (sent < payload.size()) {
                const ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
                // One lost client ends the sending to all.
                if (n <= 0) return;
                sent += static_cast<size_t>(n);
            }
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}
