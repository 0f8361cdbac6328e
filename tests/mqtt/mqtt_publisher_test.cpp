// The publisher against a real broker, observed by mosquitto_sub: availability, counts,
// detections, discovery, a broker that goes away and comes back, credentials.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "mqtt/mqtt_publisher.h"
#include "tests/mqtt/mqtt_broker.h"

namespace {

using namespace mqtt_test;

// Runs a real broker on localhost and checks the publisher from outside, through what a subscriber
// receives and what the log sink collects. A test builds the broker, then a publisher from
// settings_for and options_with, and hands frames to publish_detections. Delivery is asynchronous,
// so results are polled with wait_for or wait_until before they are compared. A subscriber that
// must see unretained messages has to exist before they are sent; one opened afterwards shows what
// the broker retained. Class ids are positions in this list: 0 is person, 1 car, 2 traffic light.
const std::vector<std::string> kLabels = {"person", "car", "traffic light"};

// The geometry is fixed because these tests depend only on the class id and the probability; a
// probability of 0 stands for a suppressed entry.
detection box_of(int class_id, float prob) {
    return {{320, 320, 40, 80}, class_id, prob};
}

// Takes the port and, if the broker demands them, the credentials from the broker itself, so a
// publisher built from this is accepted unless a test alters the result afterwards.
MqttSettings settings_for(const Broker& broker, const std::string& name) {
    MqttSettings settings;
    settings.host = "127.0.0.1";
    settings.port = broker.port();
    settings.name = name;
    if (broker.credentials()) {
        settings.user = broker.credentials()->user;
        settings.password = broker.credentials()->password;
    }
    return settings;
}

// The tests declare the log before the publisher, so the publisher is destroyed first and a line
// written during its shutdown still has somewhere to go.
MqttPublisherOptions options_with(LineLog& log) {
    MqttPublisherOptions options;
    options.log = log.sink();
    return options;
}

// A publisher whose session the broker has accepted, and a subscriber that saw it come online.
struct Session {
    // For the name "counter" the observer follows visicam/counter/# and
    // homeassistant/+/visicam_counter/#, where the plus covers both sensor and binary_sensor
    // configs.
    Session(const Broker& broker, const std::string& name, MqttPublisherOptions options = {})
        : observer(broker, {"visicam/" + name + "/#", "homeassistant/+/visicam_" + name + "/#"}),
          publisher(settings_for(broker, name), kLabels, std::move(options)) {
        // These are EXPECT checks because gtest's fatal assertions cannot be used in a
        // constructor; after a failure here the test body still runs.
        EXPECT_TRUE(publisher.start());
        EXPECT_TRUE(observer.wait_for("visicam/" + name + "/available", "online"));
    }
    // The member order matters: members are initialised in this order, so the observer is built
    // before the publisher, and they are destroyed in reverse, so the publisher goes while the
    // observer still exists.
    Subscriber observer;
    MqttPublisher publisher;
};

// Keeps the last message of each topic, since insert_or_assign overwrites: person payloads 2, 1, 0
// leave 0. A plain insert would keep the first.
std::map<std::string, Message> by_topic(const std::vector<Message>& messages) {
    std::map<std::string, Message> last;
    for (const Message& message : messages) last.insert_or_assign(message.topic, message);
    return last;
}

TEST(MqttPublisher, OnlineWhileRunningOfflineRetainedAfterCleanStop) {
    const Broker broker;
    LineLog log;
    {
        Session session(broker, "stopper", options_with(log));
        EXPECT_TRUE(log.wait_for("[MQTT] connected to 127.0.0.1:" + std::to_string(broker.port())));
        session.publisher.stop();
        EXPECT_TRUE(session.observer.wait_for("visicam/stopper/available", "offline"));
        // The wait would also be met by an "offline" followed by something else, so this checks
        // that it is the last word on the topic.
        EXPECT_EQ(session.observer.payloads("visicam/stopper/available").back(), "offline");
    }
    // Subscribes after the publisher has gone, so the message can come only from what the broker
    // stored.
    const Subscriber later(broker, {"visicam/stopper/available"}, true);
    ASSERT_TRUE(later.wait_for("visicam/stopper/available", "offline"));
    EXPECT_TRUE(later.messages().front().retained);
    // Comparing the whole list also proves that a clean stop logs nothing, neither a lost
    // connection nor a retry.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[MQTT] connected to 127.0.0.1:" + std::to_string(broker.port())});
}

TEST(MqttPublisher, CountsAreRetainedSentOnChangeAndZeroWhenGone) {
    const Broker broker;
    Session session(broker, "counter");
    // With three labels the valid ids are 0 to 2, so -1 and 7 fall outside on either side. The
    // frames therefore count as person 2 and car 1, the same again, person 1 and car 0, then
    // nobody.
    const std::vector<std::vector<detection>> frames = {
        // two people and a car; a suppressed entry, a negative and an unknown class id do not count
        {box_of(0, 0.9f), box_of(1, 0.8f), box_of(0, 0.7f), box_of(0, 0.0f), box_of(-1, 0.9f), box_of(7, 0.9f)},
        {box_of(1, 0.6f), box_of(0, 0.8f), box_of(0, 0.9f)},  // the same counts
        {box_of(0, 0.9f)},                                    // the car is gone
        {},                                                   // nobody
    };
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        texts.push_back(R"({"frame":)" + std::to_string(i) + R"(,"boxes":[]})");
        session.publisher.publish_detections(texts.back(), frames[i]);
    }
    // A frame's counts go out before its text, so once the last text is here the earlier messages
    // can be compared without further waiting.
    ASSERT_TRUE(session.observer.wait_for("visicam/counter/detections", texts.back()));
    EXPECT_EQ(session.observer.payloads("visicam/counter/detections"), texts);
    // Frame 0 gives 2, frame 1 changes nothing and sends nothing, frame 2 gives 1 and frame 3
    // gives 0. The car goes from 1 to 0 at frame 2 and is not repeated at frame 3.
    EXPECT_EQ(session.observer.payloads("visicam/counter/person"), (std::vector<std::string>{"2", "1", "0"}));
    EXPECT_EQ(session.observer.payloads("visicam/counter/car"), (std::vector<std::string>{"1", "0"}));
    // A label that was never seen gets no message at all, not even a zero. The space in the label
    // becomes an underscore in the topic.
    EXPECT_TRUE(session.observer.payloads("visicam/counter/traffic_light").empty());

    const Subscriber later(broker, {"visicam/counter/+"}, true);
    // Retained messages arrive one by one, so wait for the three expected: availability, person
    // and car.
    ASSERT_TRUE(wait_until([&] { return later.messages().size() >= 3; }));
    const auto retained = by_topic(later.messages());
    for (const char* topic : {"visicam/counter/available", "visicam/counter/person", "visicam/counter/car"})
        ASSERT_TRUE(retained.contains(topic)) << topic;
    EXPECT_EQ(retained.at("visicam/counter/person").payload, "0");
    EXPECT_EQ(retained.at("visicam/counter/car").payload, "0");
    // A detections text describes one moment, so a late subscriber must not be given an old one.
    EXPECT_FALSE(retained.contains("visicam/counter/detections"));
}

TEST(MqttPublisher, DiscoveryConfigsAreRetainedAndComeBeforeTheirCounts) {
    const Broker broker;
    Session session(broker, "finder");
    session.publisher.publish_detections("{}", std::vector<detection>{box_of(2, 0.9f)});
    ASSERT_TRUE(session.observer.wait_for("visicam/finder/traffic_light", "1"));

    const std::string sensor_topic = "homeassistant/sensor/visicam_finder/traffic_light/config";
    const std::vector<Message> seen = session.observer.messages();
    // Gives the index of the first message on a topic, or the list's size if there is none. A
    // missing config thus sorts last and fails the comparison below; the count's own arrival was
    // already asserted above.
    const auto position = [&](const std::string& topic) {
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i].topic == topic) return i;
        return seen.size();
    };
    EXPECT_LT(position(sensor_topic), position("visicam/finder/traffic_light"));

    const Subscriber later(broker, {"homeassistant/#"}, true);
    ASSERT_TRUE(wait_until([&] { return later.messages().size() >= 2; }));
    const auto configs = by_topic(later.messages());
    ASSERT_TRUE(configs.contains(sensor_topic));
    ASSERT_TRUE(configs.contains("homeassistant/binary_sensor/visicam_finder/online/config"));
    // One sensor for the traffic light and one binary sensor for the publisher's availability.
    EXPECT_EQ(configs.size(), 2u);  // labels never seen have no sensor
    for (const auto& [topic, message] : configs) {
        EXPECT_TRUE(message.retained) << topic;
        // The false argument makes a parse failure return a discarded value instead of throwing,
        // so the assertion below can print the payload.
        const nlohmann::json config = nlohmann::json::parse(message.payload, nullptr, false);
        ASSERT_FALSE(config.is_discarded()) << message.payload;
        EXPECT_TRUE(config["unique_id"].is_string()) << topic;
        EXPECT_EQ(config["device"]["identifiers"], nlohmann::json::array({"visicam_finder"})) << topic;
    }
    const nlohmann::json sensor = nlohmann::json::parse(configs.at(sensor_topic).payload);
    EXPECT_EQ(sensor["state_topic"], "visicam/finder/traffic_light");
    EXPECT_EQ(sensor["availability_topic"], "visicam/finder/available");
    const nlohmann::json online =
        nlohmann::json::parse(configs.at("homeassistant/binary_sensor/visicam_finder/online/config").payload);
    // The online sensor has no topic of its own: its state is the availability topic that the
    // count sensors also refer to.
    EXPECT_EQ(online["state_topic"], "visicam/finder/available");
}

// Zone counts go out with their frame, just before its detections text; a zone that a reload
// removed is cleared from the broker; a broker that lost its retained messages gets the zones
// that are left again.
TEST(MqttPublisher, ZoneCountsRideWithTheirFrameAndRemovedZonesAreCleared) {
    using zones::ZoneCount;
    Broker broker;
    Session session(broker, "zoner");
    const auto table = [](std::vector<ZoneCount> zones) {
        return std::make_shared<const std::vector<ZoneCount>>(std::move(zones));
    };
    const ZoneTable empty_driveway = table({{"driveway", 0, {}}});
    // One object of class 1 in the driveway yields two counts, driveway/all 1 and driveway/car 1,
    // while the empty path yields only path/all 0.
    const ZoneTable car_in_driveway = table({{"driveway", 1, {{1, 1}}}, {"path", 0, {}}});
    const ZoneTable driveway_removed = table({{"path", 0, {}}});
    // Frame 2 repeats frame 1's table to show that unchanged zone counts are not sent again; frame
    // 3 drops the driveway.
    const std::vector<ZoneTable> tables = {empty_driveway, car_in_driveway, car_in_driveway, driveway_removed};
    for (std::size_t i = 0; i < tables.size(); ++i)
        session.publisher.publish_detections("frame " + std::to_string(i), {}, tables[i]);
    ASSERT_TRUE(session.observer.wait_for("visicam/zoner/detections", "frame 3"));

    std::vector<std::string> sequence;  // counts and texts as they came, "topic payload"
    for (const Message& m : session.observer.messages()) {
        // Leaves out the discovery configs, which have another prefix, and the availability. The
        // prefix "visicam/zoner/" is 14 characters long, hence the substr below.
        if (m.topic.starts_with("visicam/zoner/") && m.topic != "visicam/zoner/available")
            sequence.push_back(m.topic.substr(14) + " " + m.payload);
    }
    // An entry that ends in a space had an empty payload, which in MQTT deletes the retained
    // message. At frame 3 both driveway topics are cleared this way, before the text, and path/all
    // stays silent because it is still 0.
    EXPECT_EQ(sequence,
              (std::vector<std::string>{"driveway/all 0", "detections frame 0", "driveway/all 1", "driveway/car 1",
                                        "path/all 0", "detections frame 1", "detections frame 2", "driveway/all ",
                                        "driveway/car ", "detections frame 3"}));

    // A new subscriber on each call reads what the broker holds at that moment. The wait's result
    // is ignored: after three seconds whatever came is returned, and the caller's checks decide.
    const auto retained_after = [&](std::size_t at_least) {
        const Subscriber later(broker, {"visicam/zoner/+/+", "homeassistant/sensor/visicam_zoner/+/config"}, true);
        wait_until([&] { return later.messages().size() >= at_least; }, 3s);
        return by_topic(later.messages());
    };
    auto retained = retained_after(2);
    EXPECT_TRUE(retained.contains("visicam/zoner/path/all"));
    EXPECT_TRUE(retained.contains("homeassistant/sensor/visicam_zoner/path-all/config"));
    EXPECT_FALSE(retained.contains("visicam/zoner/driveway/all"));
    EXPECT_FALSE(retained.contains("visicam/zoner/driveway/car"));
    EXPECT_FALSE(retained.contains("homeassistant/sensor/visicam_zoner/driveway-all/config"));
    EXPECT_FALSE(retained.contains("homeassistant/sensor/visicam_zoner/driveway-car/config"));

    broker.stop();
    broker.start();
    // Reconnecting takes time, so the store is read repeatedly until the remaining zone is back.
    ASSERT_TRUE(wait_until([&] { return retained_after(2).contains("visicam/zoner/path/all"); }));
    retained = retained_after(2);
    EXPECT_EQ(retained.at("visicam/zoner/path/all").payload, "0");
    EXPECT_TRUE(retained.contains("homeassistant/sensor/visicam_zoner/path-all/config"));
    // The publisher must have forgotten the removed zone, or its resend after the restart would
    // bring it back.
    EXPECT_FALSE(retained.contains("visicam/zoner/driveway/all"));
}

TEST(MqttPublisher, StatsDocumentIsPublishedEveryInterval) {
    const Broker broker;
    // The callback increments this by reference, so it is atomic in case the callback runs on
    // another thread, and declared before the session so that it outlives the publisher.
    std::atomic<int> calls = 0;
    MqttPublisherOptions options;
    options.stats_interval = 100ms;
    options.stats = [&] { return R"({"stats":)" + std::to_string(++calls) + "}"; };
    Session session(broker, "statistician", options);
    // Two documents are needed to show repetition; one could be a single send at the start.
    ASSERT_TRUE(wait_until([&] { return session.observer.payloads("visicam/statistician/stats").size() >= 2; }));
    const std::string first = session.observer.payloads("visicam/statistician/stats").front();
    EXPECT_TRUE(first.starts_with(R"({"stats":)")) << first;
}

TEST(MqttPublisher, BrokerAwayAndBackNeverBlocksAndResumes) {
    Broker broker;
    LineLog log;
    MqttPublisherOptions options = options_with(log);
    options.queue_capacity = 8;
    MqttPublisher publisher(settings_for(broker, "survivor"), kLabels, options);
    ASSERT_TRUE(publisher.start());
    {
        // This observer lives in its own block so that it is gone before its broker is stopped.
        const Subscriber observer(broker, {"visicam/survivor/#"});
        publisher.publish_detections("before", std::vector<detection>{box_of(0, 0.9f)});
        // The broker must have person at 1 before the outage, so that the later 0 is a real
        // change.
        ASSERT_TRUE(observer.wait_for("visicam/survivor/person", "1"));
    }
    ASSERT_EQ(log.lines().size(), 1u);

    broker.stop();
    // Until the loss is noticed, frames could still be taken from the queue, which would upset the
    // drop count below.
    ASSERT_TRUE(log.wait_for("[MQTT] connection lost"));
    // Ten seconds without a broker while the pipeline hands in frames: every call returns, and
    // the queue keeps only the newest.
    const auto back = std::chrono::steady_clock::now() + 10s;
    std::uint64_t calls = 0;
    while (std::chrono::steady_clock::now() < back) {
        // Each frame holds one car and no person. At most about 1000 calls fit in the ten seconds;
        // with 1000, the queue of 8 and one frame taken early leave at least 991 dropped.
        publisher.publish_detections("away " + std::to_string(calls++), std::vector<detection>{box_of(1, 0.9f)});
        std::this_thread::sleep_for(10ms);
    }
    // One frame may have been taken just before the publisher heard of the loss.
    EXPECT_GE(publisher.dropped(), calls - options.queue_capacity - 1);

    broker.start();
    const Subscriber observer(broker, {"visicam/survivor/#", "homeassistant/+/visicam_survivor/#"});
    // The restarted broker lost every retained message: the publisher tells them again, then
    // sends the queued frames (the person left, the car came). The observer may subscribe after
    // that, so it looks only at what the broker retains.
    EXPECT_TRUE(observer.wait_for("visicam/survivor/available", "online"));
    EXPECT_TRUE(observer.wait_for("visicam/survivor/person", "0"));
    EXPECT_TRUE(observer.wait_for("visicam/survivor/car", "1"));
    publisher.publish_detections("after", std::vector<detection>{box_of(0, 0.9f), box_of(0, 0.8f)});
    EXPECT_TRUE(observer.wait_for("visicam/survivor/detections", "after"));
    EXPECT_TRUE(observer.wait_for("visicam/survivor/person", "2"));
    const auto topics = by_topic(observer.messages());
    for (const char* config :
         {"homeassistant/sensor/visicam_survivor/person/config", "homeassistant/sensor/visicam_survivor/car/config",
          "homeassistant/binary_sensor/visicam_survivor/online/config"})
        EXPECT_TRUE(topics.contains(config)) << config;

    // Two state lines for the whole outage: lost, then connected again.
    ASSERT_TRUE(wait_until([&] { return log.count("[MQTT] connected to") == 2; }));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("[MQTT] connection lost: ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("; retrying")) << lines[1];
    // The third line repeats the first word for word, so failed attempts in between left no trace
    // in the log.
    EXPECT_EQ(lines[2], lines[0]);
}

// A publisher started while its broker is down; the broker can be started later.
class WithoutBroker : public testing::Test {
protected:
    // The broker has started once by now, so its port is known; the publisher and the later
    // restart both rely on that port staying the same.
    WithoutBroker() { broker.stop(); }
    // start() succeeds without a broker, and the log line proves that an attempt has already
    // failed. A failed ASSERT here leaves only this helper, not the calling test.
    void start_publisher(const std::string& name) {
        publisher.emplace(settings_for(broker, name), kLabels, options_with(log));
        ASSERT_TRUE(publisher->start());
        ASSERT_TRUE(log.wait_for("[MQTT] cannot connect to " + address + ": "));
    }
    // The order matters: address reads the port from broker, and publisher comes last so that it
    // is destroyed before the log and the broker.
    Broker broker;
    const std::string address = "127.0.0.1:" + std::to_string(broker.port());
    LineLog log;
    std::optional<MqttPublisher> publisher;
};

TEST_F(WithoutBroker, BrokerThatComesLaterGetsTheQueuedFrames) {
    start_publisher("patient");
    publisher->publish_detections("early", std::vector<detection>{box_of(0, 0.9f)});  // waits in the queue

    broker.start();
    const Subscriber observer(broker, {"visicam/patient/#"});
    EXPECT_TRUE(observer.wait_for("visicam/patient/available", "online"));
    EXPECT_TRUE(observer.wait_for("visicam/patient/person", "1"));
    const std::vector<std::string> lines = log.lines();
    // However many attempts failed before the broker came, they share one line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("; retrying")) << lines[0];
    EXPECT_EQ(lines[1], "[MQTT] connected to " + address);
}

TEST_F(WithoutBroker, StopReturnsWithNobodyToTell) {
    start_publisher("lonely");
    for (int i = 0; i < 100; ++i) publisher->publish_detections("{}", std::vector<detection>{box_of(0, 0.9f)});
    publisher->stop();
    // With no broker nothing leaves the queue, so the count is exact: frames still queued at stop
    // are not counted as dropped. The default capacity must not exceed 100, or this unsigned
    // subtraction wraps.
    EXPECT_EQ(publisher->dropped(), 100u - MqttPublisherOptions{}.queue_capacity);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(MqttPublisher, StopIsBoundedWhileAConnectAttemptHangs) {
    Broker broker;
    LineLog log;
    MqttPublisherOptions options = options_with(log);
    options.stop_deadline = 500ms;
    MqttPublisher publisher(settings_for(broker, "stuck"), kLabels, options);
    ASSERT_TRUE(publisher.start());
    // Connecting first ensures that the attempt that hangs is a reconnect; stopping the broker
    // then frees its port for the silent peer.
    ASSERT_TRUE(log.wait_for("[MQTT] connected to"));
    broker.stop();
    // In place of the broker, a peer that never answers: libmosquitto's next attempt hangs in
    // the kernel's connect for minutes.
    const BlackHole hole(broker.port());
    // stop() must be called while an attempt is really pending, or it would end the ordinary way
    // and log something else.
    ASSERT_TRUE(wait_until([&] { return hole.someone_waiting(); }));
    publisher.stop();  // does not wait for the hanging attempt
    EXPECT_EQ(log.lines().back(), "[MQTT] still connecting to 127.0.0.1:" + std::to_string(broker.port()) +
                                      " at stop; left to end by itself");
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

TEST(MqttPublisher, UserAndPasswordAreSentAndARefusalIsReportedOnce) {
    const Broker broker(Credentials{"visicam", "s3cret-word"});
    LineLog log;
    { const Session session(broker, "guarded", options_with(log)); }
    EXPECT_EQ(log.count("[MQTT] connected to"), 1u);

    LineLog refused;
    MqttSettings wrong = settings_for(broker, "intruder");
    // The user stays right and only the password is wrong. start() still returns true below,
    // because the refusal arrives later from the broker.
    wrong.password = "guess-word";
    MqttPublisher intruder(wrong, kLabels, options_with(refused));
    ASSERT_TRUE(intruder.start());
    // The broker turns away two attempts or more; the publisher says so once.
    ASSERT_TRUE(wait_until([&] { return occurrences(broker.log(), "not authorised") >= 2; }));
    intruder.stop();
    const std::vector<std::string> lines = refused.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[MQTT] refused by 127.0.0.1:" + std::to_string(broker.port()) + ": "))
        << lines[0];
    // Neither the accepted nor the refused password may show up in the log of the publisher that
    // used it.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(lines[0].find("guess-word"), std::string::npos) << lines[0];
}

}  // namespace
