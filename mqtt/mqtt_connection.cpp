#include "mqtt/mqtt_connection.h"

#include <mosquitto.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

namespace {

constexpr unsigned kFirstRetrySeconds = 1;
constexpr unsigned kLongestRetrySeconds = 30;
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

    std::mutex mutex;  // guards every member below except client
    Listener listener;
    LineSink sink;
    std::string address;
    State state = State::starting;
    bool stopping = false;  // set by stop(): no listener call and no line after it

    // Created by start(), destroyed by whoever ends the network thread.
    std::unique_ptr<mosquitto, ClientDestroy> client;

    // Moves to `next`; the line is written only when the state really changes. Caller holds mutex.
    void enter(State next, const std::string& line) {
        if (state == next || stopping) return;
        state = next;
        if (sink) sink(line);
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
        session.enter(State::connected, "[MQTT] connected to " + session.address);
        if (session.listener) session.listener(true);
    }

    static void on_disconnect(mosquitto*, void* self, int code) {
        auto& session = *static_cast<Session*>(self);
        const std::lock_guard lock(session.mutex);
        if (session.stopping) return;
        const std::string reason = reason_text(mosquitto_strerror(code));
        switch (session.state) {
            case State::connected:
                session.enter(State::lost, "[MQTT] connection lost: " + reason + "; retrying");
                if (session.listener) session.listener(false);
                break;
            case State::starting:
                session.enter(State::unreachable,
                              "[MQTT] cannot connect to " + session.address + ": " + reason + "; retrying");
                break;
            default:  // already said: lost, unreachable, or the refusal this disconnect follows
                break;
        }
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

    const std::string client_id = "visicam_" + settings.name + "_" + std::to_string(::getpid());
    fresh->client.reset(mosquitto_new(client_id.c_str(), true, fresh.get()));
    mosquitto* client = fresh->client.get();
    const auto fail = [&](const std::string& what) {
        if (sink) sink("[MQTT] " + what + "; MQTT is off");
        return false;
    };
    if (client == nullptr) return fail("cannot create the client");

    mosquitto_connect_callback_set(client, &Session::on_connect);
    mosquitto_disconnect_callback_set(client, &Session::on_disconnect);
    mosquitto_reconnect_delay_set(client, kFirstRetrySeconds, kLongestRetrySeconds, true);
    if (mosquitto_will_set(client, last_will.topic.c_str(), static_cast<int>(last_will.payload.size()),
                           last_will.payload.data(), kWillQos, last_will.retained) != MOSQ_ERR_SUCCESS)
        return fail("cannot set the last will");
    if (!settings.user.empty() &&
        mosquitto_username_pw_set(client, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str()) != MOSQ_ERR_SUCCESS)
        return fail("cannot set the user name");

    // The network thread first, then the connect: libmosquitto then treats a failed first
    // attempt like a lost connection and keeps trying (the other way round it gives up).
    if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) return fail("cannot start the network thread");
    session = std::move(fresh);
    const int code = mosquitto_connect_async(client, settings.host.c_str(), settings.port, keepalive_seconds);
    if (code != MOSQ_ERR_SUCCESS) {
        // Name resolution failed, or the attempt failed at once; the network thread retries.
        const std::lock_guard lock(session->mutex);
        session->enter(Session::State::unreachable, "[MQTT] cannot connect to " + session->address + ": " +
                                                        reason_text(mosquitto_strerror(code)) + "; retrying");
    }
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
    std::promise<void> ended;
    std::future<void> ended_signal = ended.get_future();
    std::thread teardown([owned = session, ended = std::move(ended)]() mutable {
        mosquitto_disconnect(owned->client.get());
        mosquitto_loop_stop(owned->client.get(), false);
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
