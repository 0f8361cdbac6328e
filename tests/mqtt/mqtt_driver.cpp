// mqtt_test_driver: the publisher used as the application uses it, in a process of its own, for
// the tests that need one (the broker's last will after SIGKILL). MQTT as the environment says;
// state lines on standard output; one frame with one person; then it waits, and at the end of
// standard input stops cleanly and exits 0. With MQTT off it carries on all the same.
#include <cstdio>
#include <string>
#include <vector>

#include "mqtt/mqtt_publisher.h"

int main() {
    MqttPublisherOptions options;
    options.log = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const std::unique_ptr<MqttPublisher> publisher = start_mqtt_from_environment({"person", "car"}, options);
    std::printf(publisher ? "driver: publishing\n" : "driver: without MQTT\n");
    std::fflush(stdout);
    if (publisher)
        publisher->publish_detections(R"({"driver":1})", std::vector<detection>{{{320, 320, 40, 80}, 0, 0.9f}});

    for (int c = std::getchar(); c != EOF; c = std::getchar()) {}
    if (publisher) publisher->stop();
    std::printf("driver: stopped\n");
    return 0;
}
