/*
 * Runs the real daemon as a child process and talks to it over its Unix socket in raw bytes, so
 * that tests can also send what a proper client would not. The daemon's standard error goes
 * through a pipe to a reader thread, which splits it into lines under a mutex; the waiting and
 * counting functions work on those lines. Exit is detected by polling waitpid, and the status is
 * kept because a child can be reaped only once. A small listening socket can also take the
 * daemon's place when a test wants to play that side itself.
 */
#include "tests/arbiter/daemon_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/program_emulator.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace arbiter_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string daemon_program() {
    return std::string(VISICAM_BIN_DIR) + "/tessel_daemon";
}

// Builds the child's environment as a separate list, so the test process's own variables stay
// unchanged. An empty value in `environment` removes the variable.
DaemonProcess::DaemonProcess(const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        // Splits at the first equals sign, so a value may contain others: "A=b=c" gives A the
        // value "b=c".
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings of `texts`, which therefore must not change or go away before
    // the spawn.
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The copy on descriptor 2 stays open in the daemon, while the pipe's original descriptors
    // close on exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    const std::string program = daemon_program();
    const std::vector<char*> argv = visicam_test::program_argv(program);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent's write end is closed along with this clean-up. The reader sees the end of the
    // output only once no write end is left open, so keeping it would make the join in the
    // destructor hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // posix_spawn returns the error number itself, so the message is made from that value and not
    // from errno.
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    // Started last, when nothing after it can throw: destroying a thread that is still joinable
    // would end the whole test program.
    reader_ = std::thread([this, read_end = pipe_ends[0]] { collect(read_end); });
}

DaemonProcess::~DaemonProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit();
    }
    // The reader stops at the end of the pipe, so the join comes after the daemon has been
    // stopped.
    reader_.join();
}

void DaemonProcess::collect(int read_end) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::lock_guard lock(mutex_);
        // A read may end in the middle of a line, so the rest waits in partial_: "one\ntw"
        // followed by "o\n" gives the lines "one" and "two".
        partial_.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
        changed_.notify_all();
    }
    ::close(read_end);
    const std::lock_guard lock(mutex_);
    // Set under the mutex and then announced, so that wait_exit() cannot miss it between its check
    // and its sleep.
    output_ended_ = true;
    changed_.notify_all();
}

std::size_t DaemonProcess::count(const std::string& text) const {
    const std::lock_guard lock(mutex_);
    std::size_t found = 0;
    // Counts lines that contain the text, so two occurrences in one line count once.
    for (const auto& line : lines_) found += line.find(text) != std::string::npos;
    return found;
}

// `wanted` is the total since the daemon started, not since this call. To wait for a new line,
// take count() first and ask for one more.
bool DaemonProcess::wait_for(const std::string& text, std::size_t wanted, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
        std::size_t found = 0;
        for (const auto& line : lines_) found += line.find(text) != std::string::npos;
        return found >= wanted;
    });
}

std::vector<std::string> DaemonProcess::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> DaemonProcess::lines_since(std::size_t first) const {
    const std::lock_guard lock(mutex_);
    // A start at or past the end gives an empty list. With five lines, 3 gives the last two and 5
    // gives none.
    if (first >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end()};
}

std::string DaemonProcess::log() const {
    std::string text;
    for (const auto& line : lines()) text += line + "\n";
    return text;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds patience) {
    // A second waitpid for a reaped child would fail, so the stored status answers all later
    // calls.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::unique_lock lock(mutex_);
            // The process can be gone while its last output is still in the pipe. Waiting for the
            // reader here means that log() is normally complete once an exit status has been
            // returned.
            changed_.wait_until(lock, deadline + kPatience, [&] { return output_ended_; });
            return exit_status_;
        }
        // Checked after waitpid, so a patience of zero still looks once; running() depends on
        // that.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Not a mere query: if the daemon has just ended, this call reaps it and stores its status.
bool DaemonProcess::running() {
    return !exit_status_ && !wait_exit(0ms);
}

std::size_t DaemonProcess::descriptor_count() const {
    std::size_t count = 0;
    // Linux lists one entry here for each descriptor the process has open.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
        ++count;
    return count;
}

std::vector<int> DaemonProcess::descriptors() const {
    std::vector<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
        numbers.push_back(std::stoi(entry.path().filename().string()));
    // Directory order is unspecified, so sorting makes two results comparable.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::size_t DaemonProcess::thread_count() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    throw std::runtime_error("no thread count for process " + std::to_string(pid_));
}

std::chrono::milliseconds DaemonProcess::cpu_time() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold anything: state is
    // the third field of the line, utime and stime the fourteenth and fifteenth.
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) throw std::runtime_error("no /proc stat for process " + std::to_string(pid_));
    std::istringstream fields(text.substr(end_of_name + 1));
    std::string skipped;
    // Skips the eleven fields from the third to the thirteenth.
    for (int field = 3; field < 14; ++field) fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    // The times are in clock ticks. Multiplying before dividing keeps the fraction: at 100 ticks a
    // second, 25 user and 5 system ticks give 300 ms.
    return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// The empty fault setting removes that variable, so one set in the tester's shell does not reach
// the daemon.
std::map<std::string, std::string> daemon_environment(const std::string& socket_path, const std::string& area) {
    return {
        {"VISICAM_SIM", "1"}, {"TESSEL_SOCKET", socket_path}, {"VISICAM_SIM_AREA", area}, {"VISICAM_SIM_FAULT", ""}};
}

namespace {

// Waits for the daemon's own message, because a client that connects before the socket listens
// would be turned away.
void expect_started(DaemonProcess& daemon, const std::string& socket_path) {
    if (!daemon.wait_for("Tessel daemon started, listening on " + socket_path))
        throw std::runtime_error("the daemon did not start:\n" + daemon.log());
}

}  // namespace

std::unique_ptr<DaemonProcess> start_daemon(const std::string& socket_path, const std::string& area) {
    auto daemon = std::make_unique<DaemonProcess>(daemon_environment(socket_path, area));
    expect_started(*daemon, socket_path);
    return daemon;
}

// The socket path is taken from `dir` while `daemon` is being initialised, so `dir` has to be
// constructed first.
ServedDaemon::ServedDaemon(const std::string& area) : daemon(daemon_environment(dir.path() + "/tessel.sock", area)) {
    expect_started(daemon, socket_path());
}

ServedDaemon::~ServedDaemon() {
    if (daemon.running()) ::kill(daemon.pid(), SIGTERM);
    const auto status = daemon.wait_exit();
    // An empty status also differs from 0, so a daemon that ignores SIGTERM is reported too, as
    // -1. Failures are added rather than thrown because this is a destructor.
    if (status != 0) ADD_FAILURE() << "the daemon ended with status " << status.value_or(-1) << ":\n" << daemon.log();
    if (daemon.log().find("Sanitizer") != std::string::npos) ADD_FAILURE() << "sanitizer report:\n" << daemon.log();
}

// Each field takes eight bytes, lowest first, whatever the host's byte order: 0x0102 becomes 02 01
// and six zeros. Three fields make the 24-byte record.
std::vector<uint8_t> encode_message(uint64_t type, uint64_t size, uint64_t preruntime_size) {
    std::vector<uint8_t> bytes;
    for (const uint64_t field : {type, size, preruntime_size})
        for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(field >> shift));
    return bytes;
}

// Given a daemon, also finds out which descriptor number it uses for this connection, from the
// first "connected" line beyond those counted beforehand. That holds only if no other client
// connects at the same time.
RawClient::RawClient(const std::string& socket_path, DaemonProcess* daemon) {
    const std::string accepted = "New client connected, FD ";
    const std::size_t before = daemon ? daemon->count(accepted) : 0;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    if (!daemon || !daemon->wait_for(accepted, before + 1)) return;
    std::size_t seen = 0;
    for (const auto& line : daemon->lines()) {
        const auto at = line.find(accepted);
        if (at != std::string::npos && ++seen == before + 1) daemon_fd_ = std::stoi(line.substr(at + accepted.size()));
    }
}

RawClient::~RawClient() {
    close();
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so that the destructor does not close a number that may have
    // been reused.
    fd_ = -1;
}

// The connection stays open for sending, but on Linux the other side's sends to this socket now
// fail, which lets a test make an answer undeliverable.
void RawClient::shutdown_reading() {
    ::shutdown(fd_, SHUT_RD);
}

bool RawClient::send_bytes(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a closed connection into a false result instead of a SIGPIPE that would
    // kill the test.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawClient::send_message(uint64_t type, uint64_t size, uint64_t preruntime_size) {
    return send_bytes(encode_message(type, size, preruntime_size));
}

std::optional<WireResponse> RawClient::read_response(std::chrono::milliseconds patience) {
    uint8_t bytes[17];
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // A stream may deliver the 17 bytes in pieces, so reading goes on until all have come, with
    // one deadline for the whole answer.
    while (got < sizeof bytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        // A negative timeout would make poll wait forever, so it is ruled out before the call.
        if (left.count() < 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd_, bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    const auto field = [&](int offset) {
        uint64_t value = 0;
        // Starts at the highest byte, since the fields arrive lowest byte first, as in
        // encode_message().
        for (int i = 7; i >= 0; --i) value = value << 8 | bytes[offset + i];
        return value;
    };
    return WireResponse{field(0), field(8), bytes[16]};
}

bool RawClient::sees_end(std::chrono::milliseconds patience) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(patience.count())) <= 0) return false;
    char byte;
    // Only an orderly end gives 0. If data is waiting instead, one byte of it is consumed and the
    // answer is false.
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
}

std::optional<WireResponse> RawClient::reserve(uint64_t size, uint64_t preruntime_size) {
    if (!send_message(1, size, preruntime_size)) return std::nullopt;
    return read_response();
}

FakeDaemon::FakeDaemon(const std::string& path) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0)
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
}

FakeDaemon::~FakeDaemon() {
    ::close(listener_);
}

// Blocks until a client connects. The caller has to close the returned descriptor, as the
// destructor closes only the listener.
int FakeDaemon::accept() {
    return ::accept(listener_, nullptr, nullptr);
}

std::string system_text(int error) {
    return std::strerror(error);
}

bool is_log_line(const std::string& line) {
    // The whole line must fit, for example "[INFO] src/a.cpp:12 - text"; an empty message does
    // not.
    static const std::regex form(R"(\[INFO\] \S+\.cpp:[0-9]+ - .+)");
    return std::regex_match(line, form);
}

}  // namespace arbiter_test
