#pragma once
// Helpers for the streaming server tests: private ports, the thread count of this process, and
// the Python test client (ws_probe.py) run as a real separate client.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace stream_test {

// A TCP port nobody listens on right now, picked at random below the range the kernel gives
// outgoing connections (so a client of another test cannot take it before the program binds it).
int free_port();
// True when an IPv4 and an IPv6 listener could bind `port` now (SO_REUSEADDR, so only another
// listener, not closed connections, makes it fail).
bool port_is_free(int port);
// Holds `port` with a plain IPv4 listener, so no server can have it.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int fd;
};

// TCP connections in state ESTABLISHED whose local port is `port` (both ends, when the
// client is on this machine too), from /proc/net/tcp and /proc/net/tcp6.
int established_connections(int port);

// Threads of this process, from /proc/self/task once the list has settled (a thread just joined
// can be listed for a moment longer).
int thread_count();

// How often `part` occurs in `text` (without overlaps).
int occurrences(const std::string& text, const std::string& part);

// Runs `command` through the shell and returns its standard output.
std::string run_capture(const std::string& command);

// A file in a fresh temporary directory holding `bytes`; removed with the directory.
class TempFile {
public:
    explicit TempFile(const std::string& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return file; }

private:
    std::filesystem::path directory;
    std::filesystem::path file;
};

// Request headers ("Name: value") and TLS for the probe's connections.
struct ConnectionOptions {
    std::vector<std::string> headers;
    std::string tls_ca;  // non-empty: wss:// and https://, trusting only this certificate file
};

struct ProbeOptions : ConnectionOptions {
    int clients = 1;
    int messages = 3;
    double seconds = 5.0;
    std::vector<std::string> expect_files;
    int until = -1;          // stop at the first message matching this expect index; -1: never
    std::string send;        // sent by each client right after connecting; empty: nothing
    std::string ready_file;  // created once every client has received a message; empty: none
};

// Waits until `path` exists; false after `limit` (a guard against a hang, not a speed check).
bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit);

// WebSocket clients on `protocol`; the probe's JSON report ({"clients": [...]}); a client whose
// upgrade was refused has its HTTP "status".
nlohmann::json probe_ws(int port, const std::string& protocol, const ProbeOptions& options);
// One HTTP request; {"status", "content_type", "headers" (names in lower case), "body"}.
nlohmann::json probe_http(int port, const std::string& method, const std::string& path,
                          const ConnectionOptions& options = {});
// Runs `clients` WebSocket clients of `protocol` that never read a message, in a process of
// their own, for `seconds` or until `stop_file` exists; `ready_file` is created once all are
// open. Returns their report ({"upgraded": count}) when they are done.
nlohmann::json stall_ws(int port, const std::string& protocol, int clients, double seconds,
                        const std::string& ready_file, const std::string& stop_file);

// A plain TCP connection to `address`:`port` (IPv4) of this test's own.
class RawConnection {
public:
    explicit RawConnection(int port, const char* address = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool connected() const { return connected_; }
    // Sends `request` and returns what arrives until the peer pauses for `quiet` or closes.
    std::string exchange(const std::string& request, std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
    // True once the peer has closed the connection (end of stream or reset) within `limit`.
    bool closedByPeer(std::chrono::milliseconds limit);

private:
    int fd = -1;
    bool connected_ = false;
};

// One HTTP answer as a plain socket reads it (the body as bytes, not text).
struct HttpAnswer {
    int status = 0;                              // 0: no answer that could be read
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};
// GET `target` ("/path?query") on 127.0.0.1:`port` with `extra_headers` ("Name: value\r\n"
// each), on a connection of its own that asks to be closed after the answer; an answer the
// server does not finish within 20 s has status 0.
HttpAnswer http_get(int port, const std::string& target, const std::string& extra_headers = "");

}  // namespace stream_test
