#pragma once
// What the streaming server reports about its clients, for whoever counts it (stats::Registry).
// Every call comes from the server's service thread, one at a time; an observer must not block,
// and calls other than connected() are on the send path, so they must not allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The kinds of output a client takes: the WebSocket protocols, the HTTP picture stream
// (/stream.mjpeg) and single pictures (/latest.jpg, one connect, send and close per request).
enum class StreamProtocol { mjpeg = 0, json = 1, tracks = 2, http_mjpeg = 3, still = 4 };
inline constexpr int kStreamProtocolCount = 5;

// The kind's name in the statistics ("mjpeg", "json", "tracks", "http_mjpeg", "still").
constexpr std::string_view stream_protocol_name(StreamProtocol protocol) {
    constexpr std::array<std::string_view, kStreamProtocolCount> kNames = {"mjpeg", "json", "tracks", "http_mjpeg",
                                                                           "still"};
    return kNames[static_cast<std::size_t>(protocol)];
}

class StreamObserver {
public:
    virtual ~StreamObserver() = default;
    // A client opened a connection on `protocol`; the returned token names it in the calls
    // below until closed().
    virtual std::uint64_t clientConnected(StreamProtocol protocol) = 0;
    // One message (a part of the picture stream, a picture) of `bytes` went to the client.
    // `capture_ns` is the CLOCK_MONOTONIC time the payload's camera frame was captured, 0 when
    // unknown (every text, a picture given without one).
    virtual void clientSent(std::uint64_t client, StreamProtocol protocol, std::size_t bytes,
                            std::int64_t capture_ns) = 0;
    // `count` payloads were replaced before this client could be sent them.
    virtual void clientDropped(std::uint64_t client, StreamProtocol protocol, std::uint64_t count) = 0;
    virtual void clientClosed(std::uint64_t client) = 0;
};
