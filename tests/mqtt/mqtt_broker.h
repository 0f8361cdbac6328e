// Test helpers around a real broker: Debian's mosquitto on a private port of 127.0.0.1 with a
// configuration of its own, mosquitto_sub as an independent observer, and a thread-safe record
// of the publisher's state lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace mqtt_test {

using namespace std::chrono_literals;
using app_test::kPatience;
using app_test::wait_until;

// A program started with `argv` (an absolute path first), standard output and error into
// `output`. Killed and reaped when destroyed.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& output);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the process to end by itself and reaps it; its exit status, or nullopt when it
    // still ran after `patience`.
    std::optional<int> wait_exit(std::chrono::milliseconds patience = kPatience);
    // Sends `number`, then wait_exit().
    std::optional<int> end(int number);

private:
    pid_t pid = -1;
    std::optional<int> status;
};

struct Credentials {
    std::string user;
    std::string password;
};

// A test CA and a server certificate it signed for `server_names` (subjectAltName entries),
// made with openssl in a directory of their own; PEM files, EC keys, valid for two days.
class TestCertificates {
public:
    explicit TestCertificates(const std::string& server_names = "DNS:localhost,IP:127.0.0.1");
    std::string ca_file() const { return dir.file("ca.crt"); }
    std::string certificate_file() const { return dir.file("server.crt"); }
    std::string key_file() const { return dir.file("server.key"); }

private:
    app_test::WorkDir dir;
};

// mosquitto listening on 127.0.0.1 at a port nobody else uses; anonymous clients, or with
// `credentials` only that one user; with `tls` TLS only, presenting its server certificate.
// Retained messages live in memory only: a restart loses them.
class Broker {
public:
    explicit Broker(std::optional<Credentials> credentials = std::nullopt, const TestCertificates* tls = nullptr);
    int port() const { return port_; }
    const std::optional<Credentials>& credentials() const { return credentials_; }
    // The CA that signed the broker's certificate; empty without TLS.
    const std::string& ca_file() const { return ca_file_; }
    // Ends the broker (SIGTERM); its clients lose their connection.
    void stop();
    // Starts it again on the same port and waits until it accepts connections.
    void start();
    // The broker's own log.
    std::string log() const;

private:
    app_test::WorkDir dir;
    int port_;
    std::optional<Credentials> credentials_;
    std::string ca_file_;
    std::optional<Child> process;
};

// A listener on 127.0.0.1:<port> that never accepts, its queue already full: a connection
// attempt to it hangs in SYN_SENT as toward a host that does not answer.
class BlackHole {
public:
    explicit BlackHole(int port);
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    // True while some socket of this machine waits for an answer to its SYN from the hole.
    bool someone_waiting() const;

private:
    int port;
    std::vector<int> sockets;  // the listener and the connections that fill its queue
};

struct Message {
    bool retained;
    std::string topic;
    std::string payload;
};

// mosquitto_sub on `topics` (MQTT wildcards allowed) recording every message it receives, with
// the broker's credentials and over TLS when it has them. With `retained_only` it takes only the
// retained messages present when it subscribes.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::vector<std::string>& topics, bool retained_only = false);
    std::vector<Message> messages() const;
    // The payloads received on `topic`, in order.
    std::vector<std::string> payloads(const std::string& topic) const;
    // Waits until a message with `payload` arrived on `topic`.
    bool wait_for(const std::string& topic, const std::string& payload,
                  std::chrono::milliseconds patience = kPatience) const;

private:
    app_test::WorkDir dir;
    std::optional<Child> process;
};

// The publisher's log sink, recording lines from any thread.
class LineLog {
public:
    std::function<void(const std::string&)> sink();
    std::vector<std::string> lines() const;
    // Lines that contain `text`.
    std::size_t count(const std::string& text) const;
    bool wait_for(const std::string& text, std::chrono::milliseconds patience = kPatience) const;

private:
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

}  // namespace mqtt_test
