// One client session with the broker, kept up by a network thread of the connection: it connects
// in the background, and after a failed attempt or a lost connection tries again after 1 s, then
// after pauses doubling up to 30 s (1 s again once a session was accepted). The broker holds the
// last will: "offline", retained, on the availability topic, published if the session ends
// without a DISCONNECT (the process died, the network went away).
//
// With settings.tls the session runs over TLS (mqtt/mqtt_tls.h); a broker whose certificate does
// not verify, or a CA file that holds no certificate, is a failed attempt like any other, its
// reason OpenSSL's ("certificate verify failed").
//
// One line per change of state, never one per attempt:
//   "[MQTT] connected to host:port"                              (" over TLS" added with TLS)
//   "[MQTT] cannot connect to host:port: <reason>; retrying"     (no session yet)
//   "[MQTT] connection lost: <reason>; retrying"
//   "[MQTT] refused by host:port: <reason>; retrying"            (for example a wrong password)
//
// Threads: start() and stop() on the owner's thread; publish() on one other thread at a time (or
// the owner's); the listener and the line sink run on the network thread (the sink also on the
// owner's thread inside start() and stop()).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mqtt/mqtt_settings.h"
#include "mqtt/mqtt_topics.h"

class MqttConnection {
public:
    using LineSink = std::function<void(const std::string& line)>;
    // true: the broker accepted the session, publishing works from now on; false: the session
    // that was accepted is gone. Called with the connection's lock held: it must only take note
    // (set a flag, notify), never call back into the connection.
    using Listener = std::function<void(bool up)>;

    MqttConnection(MqttSettings settings, MqttMessage last_will, LineSink sink, int keepalive_seconds);
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;
    ~MqttConnection();  // stop() with a 2 s deadline

    // Creates the client (its id "visicam_<name>_<pid>", the last will, user and password when
    // given, TLS when asked for) and starts the network thread, which connects; returns at once.
    // False, with one line ("[MQTT] ...; MQTT is off"), when libmosquitto cannot create the
    // client, the CA file cannot be read, or the thread cannot start. Once only.
    bool start(Listener listener);

    // Hands one message (QoS 0) to the network thread without waiting for the network. False
    // when there is no session or libmosquitto refuses it; the message is then gone.
    bool publish(const MqttMessage& message);

    // Ends the session: a DISCONNECT when connected (so the broker does not publish the last
    // will), and the network thread ends. Waits for that at most `deadline`; a network thread
    // still caught in a connect attempt after it keeps the client and everything it uses until
    // it ends by itself. Either way the listener and the sink are not called after stop()
    // returns. Nothing when not started, or already stopped.
    void stop(std::chrono::milliseconds deadline);

private:
    struct Session;  // shared with the network thread, and with a teardown that misses its deadline

    MqttSettings settings;
    MqttMessage last_will;
    LineSink sink;
    int keepalive_seconds;
    std::shared_ptr<Session> session;
};
