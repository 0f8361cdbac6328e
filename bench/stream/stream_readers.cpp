/*
 * Connects to a loopback port and counts the messages that arrive, on one thread per reader. The
 * base connects, the subclass prepares its protocol and buffer and then calls start, and run loops
 * over read_message until that returns -1. Two atomic counters carry the results to other threads.
 * To end, the socket is shut down to unblock recv, the thread is joined, and only then is the
 * descriptor closed.
 */
#include "bench/stream/stream_readers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

CountingReader::CountingReader(int port, size_t message_size)
    : fd(::socket(AF_INET, SOCK_STREAM, 0)), expected_size(message_size) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

CountingReader::~CountingReader() {
    finish();
    ::close(fd);
}

void CountingReader::finish() {
    ::shutdown(fd, SHUT_RDWR);  // ends a blocked read
    // Subclass and base destructors both come here; the second time there is no thread left to
    // join.
    if (reader.joinable()) reader.join();
}

void CountingReader::start() {
    reader = std::thread(&CountingReader::run, this);
}

void CountingReader::run() {
    for (;;) {
        const long size = read_message();
        if (size < 0) return;
        // Counted before received, so whoever sees the new message count also sees that its size
        // was wrong.
        if (static_cast<size_t>(size) != expected_size) wrong.fetch_add(1, std::memory_order_release);
        received.fetch_add(1, std::memory_order_release);
    }
}

bool CountingReader::read_exact(void* into, size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void CountingReader::write_all(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<size_t>(n);
    }
}

WebSocketReader::WebSocketReader(int port, const std::string& protocol, size_t message_size)
    : CountingReader(port, message_size) {
    write_all(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: " +
        protocol + "\r\n\r\n");
    // The handshake answer ends with an empty line; frames follow it.
    std::string answer;
    char c = 0;
    // Read byte by byte, because a larger read could swallow the start of the first frame.
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!read_exact(&c, 1)) throw std::runtime_error("no handshake answer");
        answer += c;
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("refused: " + answer);
    start();
}

long WebSocketReader::read_message() {
    size_t total = 0;
    for (;;) {
        unsigned char head[2];
        if (!read_exact(head, 2)) return -1;
        // Seven bits hold lengths up to 125; 126 and 127 announce a two-byte or eight-byte
        // big-endian length. A payload of 204800 bytes needs eight: 0 0 0 0 0 3 32 0 gives 3 *
        // 65536 + 32 * 256 = 204800.
        uint64_t length = head[1] & 0x7f;
        if (length == 126) {
            unsigned char ext[2];
            if (!read_exact(ext, 2)) return -1;
            length = (uint64_t{ext[0]} << 8) | ext[1];
        } else if (length == 127) {
            unsigned char ext[8];
            if (!read_exact(ext, 8)) return -1;
            length = 0;
            for (const unsigned char b : ext) length = (length << 8) | b;
        }
        buffer.resize(length);
        if (length > 0 && !read_exact(buffer.data(), length)) return -1;
        const int opcode = head[0] & 0x0f;
        if (opcode >= 0x8) {  // control frame (close, ping, pong) between messages
            if (opcode == 0x8) return -1;
            // Its payload is already read, so the next header lines up, and total keeps the
            // fragments counted so far.
            continue;
        }
        total += length;
        if (head[0] & 0x80) return static_cast<long>(total);  // final fragment
    }
}

RawReader::RawReader(int port, size_t message_size) : CountingReader(port, message_size) {
    // Sized before start, since the thread reads into it at once.
    buffer.resize(message_size);
    start();
}

long RawReader::read_message() {
    return read_exact(buffer.data(), buffer.size()) ? static_cast<long>(buffer.size()) : -1;
}
