// Runs the real tessel_daemon on the simulated board with a private socket, and talks to it
// through raw sockets whose records are encoded and decoded byte by byte here, so that the wire
// format itself is checked rather than the shared record definitions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace arbiter_test {

// The request types as the wire carries them, written here rather than taken from the shared
// definitions (see above).
inline constexpr uint64_t STARTADDRESS = 1, REQUEST = 2, DONE = 3;

using namespace std::chrono_literals;

// How long a test waits for something that should happen promptly before it fails. Generous,
// so that sanitizer builds on a loaded machine pass; nothing asserts on how fast it is.
inline constexpr auto kPatience = 20s;

// A private temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The program under test: VISICAM_BIN_DIR/tessel_daemon.
std::string daemon_program();

// One run of tessel_daemon. Its standard error is collected line by line.
class DaemonProcess {
public:
    // `environment` entries replace or add variables; an empty value removes the variable.
    explicit DaemonProcess(const std::map<std::string, std::string>& environment);
    ~DaemonProcess();  // SIGKILLs the process if it is still running
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a line containing `text` has appeared `count` times.
    bool wait_for(const std::string& text, std::size_t count = 1, std::chrono::milliseconds patience = kPatience);
    std::size_t count(const std::string& text) const;
    std::vector<std::string> lines() const;
    // The lines from index `first` on (for readers that follow the log as it grows).
    std::vector<std::string> lines_since(std::size_t first) const;
    std::string log() const;
    // The process's exit status, or nothing if it has not ended within `patience`. Once it has
    // ended, all it wrote has been collected.
    std::optional<int> wait_exit(std::chrono::milliseconds patience = kPatience);
    bool running();
    // Number of open descriptors of the process.
    std::size_t descriptor_count() const;
    // The process's open descriptors, in increasing order.
    std::vector<int> descriptors() const;
    // Number of threads of the process.
    std::size_t thread_count() const;
    // Processor time the process has used so far, in user and system mode together.
    std::chrono::milliseconds cpu_time() const;

private:
    void collect(int read_end);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    mutable std::mutex mutex_;  // guards lines_, partial_ and output_ended_
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool output_ended_ = false;
    std::thread reader_;
};

// The environment of a daemon on the simulated board serving `socket_path`, with the given
// accelerator area ("ADDR,SIZE" in hex; empty: the board's default) and no injected faults.
std::map<std::string, std::string> daemon_environment(const std::string& socket_path, const std::string& area);

// A daemon started on `socket_path` (which must be free) and serving; throws when it does not
// start. For tests that end a daemon and start another on the same path.
std::unique_ptr<DaemonProcess> start_daemon(const std::string& socket_path, const std::string& area = "");

// A daemon serving on a private socket in its own temporary directory, on the simulated board
// with the given accelerator area ("ADDR,SIZE" in hex; empty: the board's default).
struct ServedDaemon {
    explicit ServedDaemon(const std::string& area = "");
    // Ends the daemon with SIGTERM unless the test did, and fails the test unless it shut down
    // cleanly (status 0, no sanitizer report).
    ~ServedDaemon();
    std::string socket_path() const { return dir.path() + "/tessel.sock"; }
    TempDir dir;
    DaemonProcess daemon;
};

struct WireResponse {
    uint64_t runtime_address;
    uint64_t preruntime_address;
    uint8_t ok;
    bool operator==(const WireResponse&) const = default;
};

// Encodes a 24-byte request record: three little-endian 64-bit fields.
std::vector<uint8_t> encode_message(uint64_t type, uint64_t size, uint64_t preruntime_size);

// A client connection that speaks the protocol by hand.
class RawClient {
public:
    // Connects; when `daemon` is given, also learns the descriptor the daemon accepted it on
    // (from the count of accepted connections, so every earlier client of that daemon must have
    // been connected through this constructor with `daemon` as well).
    explicit RawClient(const std::string& socket_path, DaemonProcess* daemon = nullptr);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int daemon_fd() const { return daemon_fd_; }
    bool send_bytes(const std::vector<uint8_t>& bytes);
    bool send_message(uint64_t type, uint64_t size = 0, uint64_t preruntime_size = 0);
    // One whole 17-byte record within `patience`, or nothing (silence, or the connection ended).
    std::optional<WireResponse> read_response(std::chrono::milliseconds patience = kPatience);
    // True when the daemon ended the connection (end of stream) within `patience`.
    bool sees_end(std::chrono::milliseconds patience = kPatience);
    // Region request and its answer.
    std::optional<WireResponse> reserve(uint64_t size, uint64_t preruntime_size);
    void shutdown_reading();
    void close();

private:
    int fd_ = -1;
    int daemon_fd_ = -1;
};

// A listening socket run by the test itself, for peers that behave in ways the daemon never
// does. The socket file stays when it is destroyed, as a crashed daemon's would.
class FakeDaemon {
public:
    explicit FakeDaemon(const std::string& path);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;
    // The next connection (blocking); -1 on failure.
    int accept();

private:
    int listener_ = -1;
};

// The system's text for an error number, as perror prints it.
std::string system_text(int error);

// The whole line of the daemon's log form for a message: "[INFO] file:line - message".
bool is_log_line(const std::string& line);

}  // namespace arbiter_test
