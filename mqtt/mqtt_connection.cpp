#include "mqtt/mqtt_connection.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "mqtt/mqtt_tls.h"

namespace {

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(30);
constexpr int kLoopTimeoutMs = 1000;  // a session's loop also looks at the stop request this often
constexpr int kWillQos = 1;
constexpr auto kDestructorDeadline = std::chrono::seconds(2);

struct ClientDestroy {
    void operator()(mosquitto* client) const { mosquitto_destroy(client); }
};

void initialise_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto's texts end with a full stop; the lines add their own ending.
std::string reason_text(const char* text) {
    std::string reason = text ? text : "unknown error";
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    return reason;
}

}  // namespace

struct MqttConnection::Session {
    enum class State { starting, connected, unreachable, lost, refused };

    std::mutex mutex;              // guards every member below except client, host, port, keepalive and network
    std::condition_variable wake;  // the pause between attempts ends early at stop
    Listener listener;
    LineSink sink;
    std::string address;
    std::string connected_line;  // "[MQTT] connected to host:port", " over TLS" added with TLS
    std::string last_error_log;  // libmosquitto's last error line, cleared on connect
    State state = State::starting;
    bool stopping = false;  // set by stop(): no listener call and no line after it
    bool accepted = false;  // a session was accepted since the last pause

    // Created by start(), destroyed by whoever ends the network thread.
    std::unique_ptr<mosquitto, ClientDestroy> client;
    std::string host;
    int port = 0;
    int keepalive = 0;
    std::thread network;  // run(); joined by the teardown of stop()

    // Moves to `next`; the line is written only when the state really changes. Caller holds mutex.
    void enter(State next, const std::string& line) {
        if (state == next || stopping) return;
        state = next;
        if (sink) sink(line);
    }

    // libmosquitto reports a TLS failure as MOSQ_ERR_TLS; what failed it only logs. Caller holds
    // mutex.
    std::string reason_for(int code) const {
        if ((code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE) && !last_error_log.empty())
            return tls_failure_reason(last_error_log);
        return reason_text(mosquitto_strerror(code));
    }

    // The session ended, or an attempt failed, with `code`. Caller holds mutex.
    void ended(int code) {
        if (stopping) return;
        switch (state) {
            case State::connected:
                enter(State::lost, "[MQTT] connection lost: " + reason_for(code) + "; retrying");
                if (listener) listener(false);
                break;
            case State::starting:
                enter(State::unreachable,
                      "[MQTT] cannot connect to " + address + ": " + reason_for(code) + "; retrying");
                break;
            default:  // already said: lost, unreachable, or the refusal this end follows
                break;
        }
    }

    bool stop_requested() {
        const std::lock_guard lock(mutex);
        return stopping;
    }

    // The network thread: connects, drives the session until it ends, pauses (1 s, doubling up
    // to 30 s, back to 1 s after an accepted session) and tries again, until stop(). Its own
    // thread rather than libmosquitto's, which gives up for good after some failures (a broker
    // certificate that does not verify among them).
    void run() {
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
        bool first = true;
        while (!stop_requested()) {
            int code = first ? mosquitto_connect(client.get(), host.c_str(), port, keepalive)
                             : mosquitto_reconnect(client.get());
            first = false;
            if (code == MOSQ_ERR_SUCCESS) {
                bool said_goodbye = false;
                while ((code = mosquitto_loop(client.get(), kLoopTimeoutMs, 1)) == MOSQ_ERR_SUCCESS) {
                    // stop()'s DISCONNECT may have come before this attempt took its socket.
                    if (!said_goodbye && stop_requested()) {
                        said_goodbye = true;
                        mosquitto_disconnect(client.get());
                    }
                }
            }
            std::unique_lock lock(mutex);
            ended(code);
            if (std::exchange(accepted, false)) pause = kFirstRetry;
            if (wake.wait_for(lock, pause, [&] { return stopping; })) break;
            pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry));
        }
    }

    static void on_log(mosquitto*, void* self, int level, const char* text) {
        if (level != MOSQ_LOG_ERR || text == nullptr) return;
        auto& session = *static_cast<Session*>(self);
        const std::lock_guard lock(session.mutex);
        session.last_error_log = text;
    }

    static void on_connect(mosquitto*, void* self, int code) {
        auto& session = *static_cast<Session*>(self);
        const std::lock_guard lock(session.mutex);
        if (session.stopping) return;
        if (code != 0) {
            session.enter(State::refused, "[MQTT] refused by " + session.address + ": " +
                                              reason_text(mosquitto_connack_string(code)) + "; retrying");
            return;
        }
        session.last_error_log.clear();
        session.accepted = true;
        session.enter(State::connected, session.connected_line);
        if (session.listener) session.listener(true);
    }

    static void on_disconnect(mosquitto*, void* self, int code) {
        auto& session = *static_cast<Session*>(self);
        const std::lock_guard lock(session.mutex);
        session.ended(code);
    }
};

MqttConnection::MqttConnection(MqttSettings settings_, MqttMessage last_will_, LineSink sink_, int keepalive)
    : settings(std::move(settings_)),
      last_will(std::move(last_will_)),
      sink(std::move(sink_)),
      keepalive_seconds(keepalive) {}

MqttConnection::~MqttConnection() {
    stop(kDestructorDeadline);
}

bool MqttConnection::start(Listener listener) {
    if (session) return false;
    initialise_library_once();
    auto fresh = std::make_shared<Session>();
    fresh->listener = std::move(listener);
    fresh->sink = sink;
    fresh->address = settings.address();
    fresh->connected_line = "[MQTT] connected to " + fresh->address + (settings.tls ? " over TLS" : "");
    fresh->host = settings.host;
    fresh->port = settings.port;
    fresh->keepalive = keepalive_seconds;

    const std::string client_id = "visicam_" + settings.name + "_" + std::to_string(::getpid());
    fresh->client.reset(mosquitto_new(client_id.c_str(), true, fresh.get()));
    mosquitto* client = fresh->client.get();
    const auto fail = [&](const std::string& what) {
        if (sink) sink("[MQTT] " + what + "; MQTT is off");
        return false;
    };
    if (client == nullptr) return fail("cannot create the client");

    // The client is driven by a thread of ours (Session::run) while publish() comes from others.
    mosquitto_threaded_set(client, true);
    mosquitto_connect_callback_set(client, &Session::on_connect);
    mosquitto_disconnect_callback_set(client, &Session::on_disconnect);
    mosquitto_log_callback_set(client, &Session::on_log);
    if (mosquitto_will_set(client, last_will.topic.c_str(), static_cast<int>(last_will.payload.size()),
                           last_will.payload.data(), kWillQos, last_will.retained) != MOSQ_ERR_SUCCESS)
        return fail("cannot set the last will");
    if (!settings.user.empty() &&
        mosquitto_username_pw_set(client, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str()) != MOSQ_ERR_SUCCESS)
        return fail("cannot set the user name");
    if (const std::string tls_error = configure_tls(client, settings); !tls_error.empty()) return fail(tls_error);

    try {
        fresh->network = std::thread([owned = fresh.get()] { owned->run(); });
    } catch (const std::system_error&) {
        return fail("cannot start the network thread");
    }
    session = std::move(fresh);
    return true;
}

bool MqttConnection::publish(const MqttMessage& message) {
    if (!session) return false;
    return mosquitto_publish(session->client.get(), nullptr, message.topic.c_str(),
                             static_cast<int>(message.payload.size()), message.payload.data(), 0,
                             message.retained) == MOSQ_ERR_SUCCESS;
}

void MqttConnection::stop(std::chrono::milliseconds deadline) {
    if (!session) return;
    {
        const std::lock_guard lock(session->mutex);
        session->stopping = true;
        session->listener = nullptr;
    }
    session->wake.notify_all();
    std::promise<void> ended;
    std::future<void> ended_signal = ended.get_future();
    std::thread teardown([owned = session, ended = std::move(ended)]() mutable {
        mosquitto_disconnect(owned->client.get());  // wakes the session's loop, which sends it
        owned->network.join();
        owned->client.reset();
        ended.set_value();
    });
    if (ended_signal.wait_for(deadline) == std::future_status::ready) {
        teardown.join();
    } else {
        teardown.detach();
        if (sink) sink("[MQTT] still connecting to " + settings.address() + " at stop; left to end by itself");
    }
    session.reset();
}
