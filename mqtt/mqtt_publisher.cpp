/*
 * Passes detections, event texts and snapshots from the application's threads to one worker thread
 * that does the publishing. The publish calls fill bounded queues and a per-label map under one
 * mutex and wake the worker; run() takes everything out at once, unlocks and then sends, so a slow
 * send does not hold up a caller. The connection reports session changes through on_session, whose
 * flags decide whether run() may send and whether it must first repeat the retained state. Input
 * is ignored before start(), and after stop() the object cannot be started again.
 */
#include "mqtt/mqtt_publisher.h"

#include <cstdio>
#include <optional>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

MqttConnection::LineSink line_sink(const std::function<void(const std::string&)>& log) {
    if (log) return log;
    return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

}  // namespace

// Members initialize in the order the class declares them: label_topics reads labels, and
// connection reads settings, topics and options, so those must stay declared ahead of their
// readers.
MqttPublisher::MqttPublisher(MqttSettings settings_, std::vector<std::string> labels_, MqttPublisherOptions options_)
    : settings(std::move(settings_)),
      labels(std::move(labels_)),
      label_topics(label_topic_names(labels)),
      options(std::move(options_)),
      topics(settings.name),
      connection(settings, topics.availability(kOffline), line_sink(options.log), options.keepalive_seconds),
      queue(options.queue_capacity),
      event_queue(options.event_queue_capacity) {}

MqttPublisher::~MqttPublisher() {
    stop();
}

bool MqttPublisher::start() {
    {
        const std::lock_guard lock(mutex);
        if (running || stopping) return false;
    }
    // Called without the mutex, because on_session locks it. A session that comes up before the
    // worker exists is not lost: up and resync stay set, and run() tests them before it first
    // waits.
    if (!connection.start([this](bool session_up) { on_session(session_up); })) return false;
    const std::lock_guard lock(mutex);
    running = true;
    worker = std::thread([this] { run(); });
    return true;
}

void MqttPublisher::on_session(bool session_up) {
    {
        const std::lock_guard lock(mutex);
        up = session_up;
        // Losing the session leaves resync alone; run() clears it only while a session is up. A
        // connection that drops before the worker wakes therefore still gets its announcement on
        // the next one.
        if (session_up) resync = true;
    }
    wake.notify_one();
}

void MqttPublisher::publish_detections(std::string json, std::span<const detection> detections, ZoneTable zones) {
    Frame frame{std::move(json), count_labels(detections, labels.size()), std::move(zones)};
    std::optional<Frame> dropped;  // freed after the lock is released
    {
        const std::lock_guard lock(mutex);
        if (!running || stopping) return;
        // push hands back the frame it displaced, if there was one: with room for 64, the 65th
        // waiting frame pushes out the first, and that counts as one drop.
        dropped = queue.push(std::move(frame));
        if (dropped) ++dropped_frames;
    }
    wake.notify_one();
}

void MqttPublisher::publish_event(std::string text) {
    std::optional<std::string> dropped;
    {
        const std::lock_guard lock(mutex);
        if (!running || stopping) return;
        dropped = event_queue.push(std::move(text));
        if (dropped) ++dropped_event_changes;
    }
    wake.notify_one();
}

void MqttPublisher::publish_snapshot(const std::string& label, std::vector<unsigned char> jpeg) {
    const std::string label_topic = topic_of_label(label);
    std::pair<std::string, std::string> entry{label, std::string(jpeg.begin(), jpeg.end())};
    {
        const std::lock_guard lock(mutex);
        if (!running || stopping) return;
        std::swap(pending_snapshots[label_topic], entry);  // the replaced one is freed after the lock
    }
    wake.notify_one();
}

std::string MqttPublisher::topic_of_label(const std::string& label) const {
    for (std::size_t id = 0; id < labels.size(); ++id) {
        // The stored name is used rather than a fresh conversion because a clashing one has its id
        // added: with the labels "a b" and "a_b", the second one's topic is a_b_1.
        if (labels[id] == label) return label_topics[id];
    }
    return label_topic_name(label);
}

std::uint64_t MqttPublisher::dropped_events() const {
    const std::lock_guard lock(mutex);
    return dropped_event_changes;
}

std::uint64_t MqttPublisher::dropped() const {
    const std::lock_guard lock(mutex);
    return dropped_frames;
}

void MqttPublisher::stop() {
    {
        const std::lock_guard lock(mutex);
        if (!running) return;
        stopping = true;
    }
    wake.notify_one();
    // The mutex must be free here, since run() needs it to see stopping and leave its loop. The
    // join comes before connection.stop because the worker's last messages still go through the
    // connection.
    worker.join();
    connection.stop(options.stop_deadline);
    const std::lock_guard lock(mutex);
    running = false;
    queue.take_all();
    event_queue.take_all();
    pending_snapshots.clear();
}

void MqttPublisher::run() {
    // These counts outlive a session, so a reconnect can announce what was last sent instead of
    // starting from nothing.
    LabelCountState counts(labels.size());
    ZoneCountState zone_counts(topics, labels, label_topics);
    const bool with_stats = static_cast<bool>(options.stats) && options.stats_interval.count() > 0;
    // Without stats the thread still wakes now and then; the predicate keeps that cheap.
    const auto period = with_stats ? options.stats_interval : std::chrono::milliseconds(std::chrono::hours(1));
    auto next_tick = Clock::now() + period;

    std::unique_lock lock(mutex);
    while (true) {
        // Without a session, waiting items do not end the wait; the loop would otherwise spin over
        // queues it leaves untouched. A passed deadline ends the wait whatever the predicate says.
        wake.wait_until(lock, next_tick, [&] {
            return stopping || (up && (resync || !queue.empty() || !event_queue.empty() || !pending_snapshots.empty()));
        });
        if (stopping) break;
        const bool session = up;
        const bool again = session && std::exchange(resync, false);
        std::deque<Frame> frames;
        std::deque<std::string> changes;
        std::map<std::string, std::pair<std::string, std::string>> snapshots;
        if (session) {
            frames = queue.take_all();
            changes = event_queue.take_all();
            snapshots = std::exchange(pending_snapshots, {});
        }
        const bool tick = Clock::now() >= next_tick;
        // Counted from now rather than from the missed tick, so a long round is followed by one
        // stats document and not by a burst.
        if (tick) next_tick = Clock::now() + period;
        lock.unlock();

        // The announcement goes ahead of frames held back by an outage: it carries the counts of
        // the last frame sent, and the waiting frames then update them in order.
        if (again) {
            announce(counts);
            for (const MqttMessage& message : zone_counts.announce()) connection.publish(message);
        }
        for (const std::string& change : changes) connection.publish({topics.events(), change, false});
        for (const Frame& frame : frames) send_frame(frame, counts, zone_counts);
        for (auto& [label_topic, snapshot] : snapshots) {
            send_snapshot(label_topic, snapshot.first, snapshot.second);
            // Moved only after the call above has read it. Just the newest snapshot of a label
            // topic is kept for the next announcement.
            sent_snapshots[label_topic] = std::move(snapshot);
        }
        if (tick && session && with_stats) send_stats();
        frames.clear();  // freed before the lock is taken again
        changes.clear();
        snapshots.clear();
        lock.lock();
    }
    // The loop is left with the lock held, so up and event_queue can be read here.
    const bool say_offline = up;
    // Event changes handed in before stop (the ends of the open events at shutdown) still go out;
    // frames do not.
    std::deque<std::string> changes;
    if (up) changes = event_queue.take_all();
    lock.unlock();
    for (const std::string& change : changes) connection.publish({topics.events(), change, false});
    if (say_offline) connection.publish(topics.availability(kOffline));
}

void MqttPublisher::announce(const LabelCountState& counts) {
    connection.publish(topics.online_sensor_config());
    connection.publish(topics.availability(kOnline));
    for (const LabelCountState::Change& seen : counts.seen()) {
        connection.publish(topics.count_sensor_config(labels[seen.label], label_topics[seen.label]));
        send_count(seen);
    }
    for (const auto& [label_topic, snapshot] : sent_snapshots)
        send_snapshot(label_topic, snapshot.first, snapshot.second);
}

void MqttPublisher::send_snapshot(const std::string& label_topic, const std::string& label, const std::string& jpeg) {
    // The camera config is retained and idempotent: sent with every snapshot, so a label's first
    // snapshot and a reconnect need no bookkeeping of their own (snapshots are rare).
    connection.publish(topics.snapshot_camera_config(label, label_topic));
    connection.publish({topics.snapshot(label_topic), jpeg, true});
}

void MqttPublisher::send_frame(const Frame& frame, LabelCountState& counts, ZoneCountState& zone_counts) {
    for (const LabelCountState::Change& change : counts.update(frame.counts)) {
        if (change.first_seen)
            connection.publish(topics.count_sensor_config(labels[change.label], label_topics[change.label]));
        send_count(change);
    }
    // A null table counts as no zones, so zones published from earlier frames get cleared.
    static const std::vector<zones::ZoneCount> kNoZones;
    for (const MqttMessage& message : zone_counts.update(frame.zones ? *frame.zones : kNoZones))
        connection.publish(message);
    connection.publish({topics.detections(), frame.json, false});
}

void MqttPublisher::send_stats() {
    std::string document;
    try {
        document = options.stats();
    } catch (...) {
        return;  // no document this time; the pipeline is not disturbed
    }
    connection.publish({topics.stats(), std::move(document), false});
}

void MqttPublisher::send_count(const LabelCountState::Change& change) {
    connection.publish({topics.count(label_topics[change.label]), std::to_string(change.count), true});
}

std::unique_ptr<MqttPublisher> start_mqtt_from_environment(std::vector<std::string> labels,
                                                           MqttPublisherOptions options) {
    const MqttSettingsResult result = mqtt_settings_from_environment();
    if (!result.settings) {
        // An empty error means MQTT was not asked for, which is no reason for a log line.
        if (!result.error.empty()) line_sink(options.log)(result.error);
        return nullptr;
    }
    auto publisher = std::make_unique<MqttPublisher>(*result.settings, std::move(labels), std::move(options));
    if (!publisher->start()) return nullptr;
    return publisher;
}
