/*
 * Runs real command-line programs as child processes and wraps mosquitto, its clients and openssl
 * around them for the MQTT tests. Child forks, executes and reaps a program whose output goes to a
 * file; Broker writes a configuration and starts mosquitto from it, and Subscriber parses the file
 * that mosquitto_sub fills. Waiting is done by polling: wait_until repeats a check on a process
 * status, a port, a file or recorded lines until it holds or the patience runs out. BlackHole uses
 * plain sockets instead, and LineLog keeps its lines in memory under a mutex.
 */
#include "tests/mqtt/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/stream/stream_test_support.h"

namespace mqtt_test {

// The words point into the strings of `argv`, and execv needs the closing null pointer. execv does
// not search PATH, so the first word has to be a path. A program that cannot be started does not
// throw here: the child ends with status 127, which wait_exit() then reports.
Child::Child(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        // A test that dies (a timeout, a crash) takes its broker and observers with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Appending keeps earlier output, so a broker that is stopped and started again continues
        // the same log.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int none = open("/dev/null", O_RDONLY);
        if (out < 0 || none < 0) _exit(127);
        dup2(none, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execv(words[0], words.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
    // A process already reaped is left alone; otherwise it is killed and collected, so no zombie
    // remains.
    if (!status) end(SIGKILL);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds patience) {
    wait_until(
        [&] {
            // WNOHANG makes each check return at once, so the patience holds. The status is stored
            // because a process can be reaped only once; later calls return the stored value.
            // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
            int raw = 0;
            if (!status && waitpid(pid, &raw, WNOHANG) == pid)
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status.has_value();
        },
        patience);
    return status;
}

std::optional<int> Child::end(int number) {
    // Once the process is reaped its pid may belong to another one, so no signal is sent then.
    if (!status) kill(pid, number);
    return wait_exit();
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// ":1F90" for port 8080, as /proc/net/tcp writes it.
std::string hex_port(int port) {
    char text[8];
    // Four digits with leading zeros, as in the table: port 80 gives ":0050". The colon ties a
    // suffix comparison to the whole port field.
    std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(port));
    return text;
}

// Makes a real TCP connection and closes it at once; while nothing listens on the port, loopback
// refuses it without delay.
bool accepts_connections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopback(port);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

BlackHole::BlackHole(int port_) : port(port_) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listener has to stay the first entry: someone_waiting() treats every later one as a
    // filler.
    sockets.push_back(listener);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 0) != 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    // A backlog of 0 holds one connection; the second waits for an answer that never comes.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because a blocking connect to the full queue would hang the constructor.
        // The result of connect is not checked, as an attempt still in progress reports an error
        // too.
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockets.push_back(filler);
        connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
}

BlackHole::~BlackHole() {
    for (const int fd : sockets) close(fd);
}

bool BlackHole::someone_waiting() const {
    // /proc/net/tcp rows: "sl local rem st ...", addresses as HEX:PORT in hex; state 02 = SYN_SENT.
    std::vector<std::string> fillers;  // the local ends of our own connections, left out
    for (std::size_t i = 1; i < sockets.size(); ++i) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(sockets[i], reinterpret_cast<sockaddr*>(&local), &size);
        fillers.push_back(hex_port(ntohs(local.sin_port)));
    }
    std::istringstream table(app_test::read_file("/proc/net/tcp"));
    std::string row;
    // Skips the heading row of the table.
    std::getline(table, row);
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const bool ours =
            std::any_of(fillers.begin(), fillers.end(), [&](const auto& f) { return local.ends_with(f); });
        // A filler that got no answer is itself in SYN_SENT toward this port, so without `ours`
        // the hole would always seem to have a visitor.
        if (state == "02" && remote.ends_with(hex_port(port)) && !ours) return true;
    }
    return false;
}

TestCertificates::TestCertificates(const std::string& server_names) {
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream extensions(dir.file("server.ext"));
        extensions << "subjectAltName=" << server_names << "\nbasicConstraints=CA:FALSE\n"
                   << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    }
    const std::string openssl = "/usr/bin/openssl";
    // With -nodes the private keys are not encrypted, so neither openssl nor the broker asks for a
    // passphrase.
    const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> make_ca = {openssl, "req", "-x509", "-days", "2", "-subj", "/CN=visicam test CA"};
    make_ca.insert(make_ca.end(), new_key.begin(), new_key.end());
    make_ca.insert(make_ca.end(), {"-keyout", dir.file("ca.key"), "-out", ca_file()});
    std::vector<std::string> make_request = {openssl, "req", "-subj", "/CN=visicam test broker"};
    make_request.insert(make_request.end(), new_key.begin(), new_key.end());
    make_request.insert(make_request.end(), {"-keyout", key_file(), "-out", dir.file("server.csr")});
    const std::vector<std::string> sign = {openssl,
                                           "x509",
                                           "-req",
                                           "-days",
                                           "2",
                                           "-in",
                                           dir.file("server.csr"),
                                           "-CA",
                                           ca_file(),
                                           "-CAkey",
                                           dir.file("ca.key"),
                                           "-CAcreateserial",
                                           "-extfile",
                                           dir.file("server.ext"),
                                           "-out",
                                           certificate_file()};
    // The order matters: signing reads the CA's key and certificate and the server's request,
    // which the first two steps write.
    for (const auto& step : {make_ca, make_request, sign}) {
        Child command(step, dir.file("openssl.out"));
        // A command still running after the patience yields nullopt, which also differs from 0 and
        // so counts as a failure.
        if (command.wait_exit() != 0)
            throw std::runtime_error("openssl " + step[1] + " failed: " + app_test::read_file(dir.file("openssl.out")));
    }
}

Broker::Broker(std::optional<Credentials> credentials, const TestCertificates* tls)
    : port_(stream_test::free_port()), credentials_(credentials) {
    std::ofstream config(dir.file("mosquitto.conf"));
    config << "listener " << port_ << " 127.0.0.1\n";
    if (tls) {
        ca_file_ = tls->ca_file();
        config << "cafile " << tls->ca_file() << "\ncertfile " << tls->certificate_file() << "\nkeyfile "
               << tls->key_file() << "\n";
    }
    config << "persistence false\n";
    // Run as root (as CI does), mosquitto would switch to its own user, who cannot read our files.
    if (geteuid() == 0) config << "user root\n";
    if (credentials_) {
        // The password file must exist before start(), since the configuration names it.
        Child make_password_file({"/usr/bin/mosquitto_passwd", "-b", "-c", dir.file("passwords"), credentials_->user,
                                  credentials_->password},
                                 dir.file("mosquitto_passwd.out"));
        if (make_password_file.wait_exit() != 0) throw std::runtime_error("mosquitto_passwd failed");
        chmod(dir.file("passwords").c_str(), 0600);
        config << "allow_anonymous false\npassword_file " << dir.file("passwords") << "\n";
    } else {
        config << "allow_anonymous true\n";
    }
    // Flushes the configuration to disk before mosquitto reads it.
    config.close();
    start();
}

void Broker::start() {
    // Destroying a previous Child kills and reaps it, so the port is released before the new
    // broker binds it.
    process.reset();
    process.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir.file("mosquitto.conf")},
                    dir.file("broker.log"));
    if (!wait_until([&] { return accepts_connections(port_); }))
        throw std::runtime_error("mosquitto did not start: " + log());
}

void Broker::stop() {
    // A broker that outlasts the patience after SIGTERM is killed by the reset that follows.
    // Without a running broker, stop() does nothing.
    if (process) process->end(SIGTERM);
    process.reset();
}

std::string Broker::log() const {
    return app_test::read_file(dir.file("broker.log"));
}

// Returns without waiting for the subscription to be in place, so a message published right
// afterwards may be missed unless it is retained.
Subscriber::Subscriber(const Broker& broker, const std::vector<std::string>& topics, bool retained_only) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub",      "-h", "127.0.0.1", "-p",
                                     std::to_string(broker.port()), "-F", "%r %t %p"};
    if (broker.credentials())
        argv.insert(argv.end(), {"-u", broker.credentials()->user, "-P", broker.credentials()->password});
    if (!broker.ca_file().empty()) argv.insert(argv.end(), {"--cafile", broker.ca_file()});
    if (retained_only) argv.push_back("--retained-only");
    for (const std::string& topic : topics) argv.insert(argv.end(), {"-t", topic});
    process.emplace(argv, dir.file("messages"));
}

std::vector<Message> Subscriber::messages() const {
    std::vector<Message> all;
    std::istringstream lines(app_test::read_file(dir.file("messages")));
    for (std::string line; std::getline(lines, line);) {
        // "<retained 0|1> <topic> <payload>"; topics hold no blanks, payloads no line breaks.
        const std::size_t topic_end = line.find(' ', 2);
        // For "1 a/b on" the blank is found at 5, giving retained, topic "a/b" and payload "on".
        // An empty payload is kept as an empty string. Errors of mosquitto_sub land in the same
        // file; lines without this shape are skipped.
        if (line.size() < 3 || line[1] != ' ' || topic_end == std::string::npos) continue;
        all.push_back({line[0] == '1', line.substr(2, topic_end - 2), line.substr(topic_end + 1)});
    }
    return all;
}

std::vector<std::string> Subscriber::payloads(const std::string& topic) const {
    std::vector<std::string> found;
    for (const Message& message : messages())
        if (message.topic == topic) found.push_back(message.payload);
    return found;
}

bool Subscriber::wait_for(const std::string& topic, const std::string& payload,
                          std::chrono::milliseconds patience) const {
    // Everything recorded so far is searched each time, so a match that arrived before the call
    // satisfies it at once.
    return wait_until(
        [&] {
            for (const Message& message : messages())
                if (message.topic == topic && message.payload == payload) return true;
            return false;
        },
        patience);
}

std::function<void(const std::string&)> LineLog::sink() {
    // The returned function holds a pointer to this object, which must outlive whoever logs
    // through it.
    return [this](const std::string& line) {
        const std::lock_guard lock(mutex);
        recorded.push_back(line);
    };
}

std::vector<std::string> LineLog::lines() const {
    const std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so callers can read it while other threads go on
    // recording.
    return recorded;
}

std::size_t LineLog::count(const std::string& text) const {
    std::size_t found = 0;
    // Counts lines, not occurrences: a line with the text twice adds one. The lock is taken inside
    // lines(); holding it here as well would deadlock.
    for (const std::string& line : lines()) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
}

bool LineLog::wait_for(const std::string& text, std::chrono::milliseconds patience) const {
    return wait_until([&] { return count(text) > 0; }, patience);
}

}  // namespace mqtt_test
