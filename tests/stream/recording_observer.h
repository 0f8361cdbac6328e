#pragma once
// An observer of the streaming server that records every call, for the tests of what the server
// reports about its clients.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "stream/stream_observer.h"

namespace stream_test {

// Records every call; the test thread reads it under the same lock.
class RecordingObserver : public StreamObserver {
public:
    struct Client {
        StreamProtocol protocol = StreamProtocol::mjpeg;
        int sent = 0;
        std::uint64_t dropped = 0, bytes = 0;
        std::set<std::int64_t> capture_times;
        bool closed = false;
        bool wrong_protocol = false;
    };

    std::uint64_t clientConnected(StreamProtocol protocol) override {
        const std::lock_guard lock(mutex);
        clients[++last_token].protocol = protocol;
        return last_token;
    }
    void clientSent(std::uint64_t token, StreamProtocol protocol, std::size_t size, std::int64_t capture_ns) override {
        const std::lock_guard lock(mutex);
        Client& c = clients.at(token);
        c.wrong_protocol |= protocol != c.protocol;
        ++c.sent;
        c.bytes += size;
        c.capture_times.insert(capture_ns);
    }
    void clientDropped(std::uint64_t token, StreamProtocol protocol, std::uint64_t count) override {
        const std::lock_guard lock(mutex);
        Client& c = clients.at(token);
        c.wrong_protocol |= protocol != c.protocol;
        c.dropped += count;
    }
    void clientClosed(std::uint64_t token) override {
        const std::lock_guard lock(mutex);
        clients.at(token).closed = true;
    }

    std::map<std::uint64_t, Client> copy() {
        const std::lock_guard lock(mutex);
        return clients;
    }
    // Waits until every client known is closed; false after `limit` (a guard, not a speed check).
    bool all_closed(std::chrono::seconds limit) {
        return wait_until(
            [](const std::map<std::uint64_t, Client>& clients) {
                for (const auto& [token, c] : clients) {
                    if (!c.closed) return false;
                }
                return true;
            },
            limit);
    }
    // Waits until `holds` is true of the clients; false after `limit` (a guard, not a speed check).
    bool wait_until(const std::function<bool(const std::map<std::uint64_t, Client>&)>& holds,
                    std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (holds(copy())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::mutex mutex;
    std::map<std::uint64_t, Client> clients;
    std::uint64_t last_token = 0;
};

}  // namespace stream_test
