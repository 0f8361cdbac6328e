// Detection events over MQTT: availability, the detections text of every frame, per-label counts,
// a statistics document and Home Assistant discovery configs (topics: mqtt/mqtt_topics.h).
//
// Contract for the application:
//  - Construct and start() on the main thread after the settings are read (or use
//    start_mqtt_from_environment); stop() (or destroy) on the main thread at shutdown, after the
//    threads that call publish_detections have been joined or no longer call it.
//  - publish_detections() from the pipeline thread that has the frame's detections (any thread,
//    several at once are fine). It never blocks on the network: it counts labels, takes a mutex
//    held only for queue operations, and returns. A full queue drops its oldest frame.
//  - The stats callback runs on the publisher's own thread every stats interval while
//    connected; it must be safe to call from there. An exception from it skips that document.
//  - The log sink runs on the connection's network thread and on the thread calling start/stop.
//
// What reaches the broker, all from the publisher's thread:
//  - on every (re)connect: the discovery config of the connectivity sensor, "online" on the
//    availability topic, and for every label seen so far its sensor config and its count, all
//    retained (a broker that restarted without persistence has lost them), and for every label
//    with a snapshot its camera config and its latest snapshot;
//  - per frame, in order: for each label whose count changed, its sensor config if the label is
//    new, then its count (retained; 0 when the label left the view); then the zone counts that
//    changed (mqtt/zone_counts.h: each zone's total and every label it has held, retained, a
//    sensor config before its first count; a zone gone from the frame's table has its retained
//    counts and configs cleared); then the detections text as handed in (not retained). So a
//    subscriber sees a count change just before the text of the frame that made it;
//  - on every (re)connect the zones' sensor configs and counts follow the labels';
//  - event changes (publish_event), not retained, in the order handed in, each round before the
//    frames; then the snapshots (publish_snapshot), retained, each preceded by its label's camera
//    config;
//  - the stats document, not retained;
//  - at stop(): the event changes still queued, "offline", retained, then DISCONNECT. A process that dies instead
//  leaves that to
//    the broker's last will.
// While there is no session, frames wait in the queue (the oldest dropped when it is full) and
// go out after the reconnect publications. Event changes have a queue of their own, 16 times as
// long as the frames' (event_queue_capacity), so a slow or absent broker loses detections texts
// long before it loses an event change; snapshots wait one per label (a newer one replaces it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/drop_oldest_queue.h"
#include "mqtt/label_counts.h"
#include "mqtt/mqtt_connection.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/mqtt_topics.h"
#include "mqtt/zone_counts.h"
#include "postproc/box.h"

struct MqttPublisherOptions {
    std::size_t queue_capacity = 64;                   // frames waiting for the publisher
    std::size_t event_queue_capacity = 1024;           // event changes waiting for the publisher
    std::chrono::milliseconds stats_interval{60'000};  // period of the stats document
    std::function<std::string()> stats;                // the document; empty: no stats topic
    std::function<void(const std::string& line)> log;  // state lines; empty: standard error
    int keepalive_seconds = 15;                        // MQTT keep-alive
    std::chrono::milliseconds stop_deadline{2'000};    // stop's wait for the network thread
};

// A frame's zone counts, shared (unchanged from frame to frame while no count changes).
using ZoneTable = std::shared_ptr<const std::vector<zones::ZoneCount>>;

class MqttPublisher {
public:
    // `labels`: the class names, index = class id (the application passes label_file_map).
    MqttPublisher(MqttSettings settings, std::vector<std::string> labels, MqttPublisherOptions options = {});
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;
    ~MqttPublisher();  // stop()

    // Starts the publisher's thread and begins connecting in the background; returns at once,
    // whether or not the broker is there. False (one line logged) when libmosquitto cannot set
    // up its client, the CA file cannot be read, or a thread cannot start. Once only.
    bool start();

    // One decoded frame: `json` the detections text (published as is), `detections` the frame's
    // list, whose entries with prob > 0 are counted per class id, and `zones` every zone's counts
    // after it (the zone tracker's occupancy; null: the camera has no zones). Ignored when not
    // running.
    void publish_detections(std::string json, std::span<const detection> detections, ZoneTable zones = nullptr);

    // One event change's text, published as is on the events topic. Never blocks; a full queue
    // drops its oldest change. Ignored when not running.
    void publish_event(std::string text);
    // The best snapshot (JPEG) of the newest event of the label with class name `label`,
    // retained on its snapshot topic; replaces one of the same label not sent yet. Never blocks.
    void publish_snapshot(const std::string& label, std::vector<unsigned char> jpeg);

    // Publishes the event changes still queued and "offline" when connected, disconnects and
    // joins the threads; takes at most about stop_deadline even when the broker cannot be
    // reached. Frames still queued are dropped.
    void stop();

    // Frames dropped so far because the queue was full.
    std::uint64_t dropped() const;
    // Event changes dropped so far because their queue was full.
    std::uint64_t dropped_events() const;

private:
    struct Frame {
        std::string json;
        std::vector<std::uint32_t> counts;  // per class id
        ZoneTable zones;
    };

    void run();  // the publisher's thread
    void announce(const LabelCountState& counts);
    void send_frame(const Frame& frame, LabelCountState& counts, ZoneCountState& zone_counts);
    void send_count(const LabelCountState::Change& change);
    void send_stats();
    void send_snapshot(const std::string& label_topic, const std::string& label, const std::string& jpeg);
    std::string topic_of_label(const std::string& label) const;
    void on_session(bool up);

    const MqttSettings settings;
    const std::vector<std::string> labels;
    const std::vector<std::string> label_topics;  // label_topic_names(labels)
    const MqttPublisherOptions options;
    const MqttTopics topics;
    MqttConnection connection;

    mutable std::mutex mutex;  // guards the members below
    std::condition_variable wake;
    DropOldestQueue<Frame> queue;
    DropOldestQueue<std::string> event_queue;
    // Label topic -> (label, JPEG): snapshots waiting to be sent.
    std::map<std::string, std::pair<std::string, std::string>> pending_snapshots;
    bool running = false;   // between start() and stop()
    bool stopping = false;  // stop() asked the thread to end
    bool up = false;        // the broker accepted the session
    bool resync = false;    // a new session wants the retained state again
    std::uint64_t dropped_frames = 0;
    std::uint64_t dropped_event_changes = 0;

    // The publisher's thread only: the snapshots sent, re-sent on every (re)connect.
    std::map<std::string, std::pair<std::string, std::string>> sent_snapshots;

    std::thread worker;
};

// MQTT as the environment says (mqtt/mqtt_settings.h): a started publisher, or nullptr when MQTT
// is off (a bad setting's one line goes to the log sink) or cannot start.
std::unique_ptr<MqttPublisher> start_mqtt_from_environment(std::vector<std::string> labels,
                                                           MqttPublisherOptions options = {});
