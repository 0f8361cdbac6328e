/*
 * Listens on a Unix socket, answers one client from a background thread and keeps the records it
 * receives for a test to read back. That thread and the test share records_ and ended_ under
 * lock_. Once the client's connection is over ended_ is set, which conversation() waits for before
 * it copies the records.
 */
#include "tests/app/fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace app_test {

FakeDaemon::FakeDaemon(const std::string& socket_path, uint64_t runtime, uint64_t pre, bool ok) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0)
        throw std::runtime_error("fake daemon: cannot listen on " + socket_path);
    server_ = std::thread([this, runtime, pre, ok] { serve(runtime, pre, ok); });
}

FakeDaemon::~FakeDaemon() {
    // Wakes a serve() still waiting for a client, so that join() can return. The descriptor is
    // closed only after the thread has stopped using it.
    shutdown(listener_, SHUT_RDWR);
    server_.join();
    close(listener_);
}

void FakeDaemon::serve(uint64_t runtime, uint64_t pre, bool ok) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 60000) <= 0 || !(waiting.revents & POLLIN)) return;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    for (;;) {
        uint64_t fields[3];
        size_t got = 0;
        // A stream socket may deliver the 24 bytes in pieces. A record cut short by the end of the
        // connection is dropped.
        while (got < sizeof fields) {
            const ssize_t n = recv(client, reinterpret_cast<char*>(fields) + got, sizeof fields - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof fields) break;
        {
            std::lock_guard<std::mutex> guard(lock_);
            records_.push_back({fields[0], fields[1], fields[2]});
        }
        // Bytes 0 to 7 carry runtime, 8 to 15 pre, and byte 16 is set to 1. With ok false, a
        // record starting with 1 gets 17 zero bytes.
        unsigned char answer[17] = {};
        if (fields[0] == 1) {
            if (ok) {
                std::memcpy(answer, &runtime, 8);
                std::memcpy(answer + 8, &pre, 8);
                answer[16] = 1;
            }
            send(client, answer, sizeof answer, MSG_NOSIGNAL);
        } else if (fields[0] == 2) {
            answer[16] = 1;
            send(client, answer, sizeof answer, MSG_NOSIGNAL);
        }
    }
    close(client);
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
}

std::vector<Record> FakeDaemon::conversation() {
    // Gives up after 6000 waits of 10 ms, about a minute, and returns what has arrived so far.
    for (int i = 0; i < 6000; ++i) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (ended_) return records_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

}  // namespace app_test
