#pragma once
// Receiving ends for the fan-out benchmark: each reader connects one TCP socket and counts the
// whole messages it reads on a thread of its own, until destroyed.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

// Base: owns the socket and the reading thread; subclasses read one message per call.
class CountingReader {
public:
    virtual ~CountingReader();
    CountingReader(const CountingReader&) = delete;
    CountingReader& operator=(const CountingReader&) = delete;

    long messages() const { return received.load(std::memory_order_acquire); }
    // Messages whose size was not the expected one (a torn or merged payload).
    long wrong_sizes() const { return wrong.load(std::memory_order_acquire); }

protected:
    CountingReader(int port, size_t message_size);
    // Starts the reading thread; called by the subclass constructor once it is ready.
    void start();
    // Ends the connection and joins the reading thread. Every subclass destructor calls it, so
    // the thread never calls read_message on a half-destroyed object.
    void finish();
    // Reads exactly `size` bytes; false when the connection ended.
    bool read_exact(void* into, size_t size);
    void write_all(const std::string& bytes);
    // Reads one message and returns its size; -1 when the connection ended.
    virtual long read_message() = 0;

    int fd = -1;           // the connection; owned, closed by the destructor
    size_t expected_size;  // size of every payload the sender sends

private:
    void run();
    std::atomic<long> received{0};  // written by the reading thread only
    std::atomic<long> wrong{0};     // written by the reading thread only
    std::thread reader;
};

// A WebSocket client of one protocol (handshake, then unmasked server frames).
class WebSocketReader final : public CountingReader {
public:
    WebSocketReader(int port, const std::string& protocol, size_t message_size);
    ~WebSocketReader() override { finish(); }

private:
    long read_message() override;
    std::string buffer;  // reading thread only
};

// Plain TCP: every message is exactly message_size bytes, back to back.
class RawReader final : public CountingReader {
public:
    RawReader(int port, size_t message_size);
    ~RawReader() override { finish(); }

private:
    long read_message() override;
    std::string buffer;  // reading thread only
};
