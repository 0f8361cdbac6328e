#pragma once
// What the streaming server reports about its clients, for whoever counts it (stats::Registry).
// Every call comes from the server's service thread, one at a time; an observer must not block,
// and calls other than connected() are on the send path, so they must not allocate.

#include <cstddef>
#include <cstdint>

enum class StreamProtocol { mjpeg = 0, json = 1 };
inline constexpr int kStreamProtocolCount = 2;

class StreamObserver {
public:
    virtual ~StreamObserver() = default;
    // A WebSocket client opened a connection on `protocol`; the returned token names it in the
    // calls below until closed().
    virtual std::uint64_t clientConnected(StreamProtocol protocol) = 0;
    // One message of `bytes` went to the client. `capture_ns` is the CLOCK_MONOTONIC time the
    // payload's camera frame was captured, 0 when unknown (every JSON text, a picture given
    // without one).
    virtual void clientSent(std::uint64_t client, StreamProtocol protocol, std::size_t bytes,
                            std::int64_t capture_ns) = 0;
    // `count` payloads were replaced before this client could be sent them.
    virtual void clientDropped(std::uint64_t client, StreamProtocol protocol, std::uint64_t count) = 0;
    virtual void clientClosed(std::uint64_t client) = 0;
};
