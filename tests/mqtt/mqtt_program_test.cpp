// The publisher inside a program of its own (mqtt_test_driver): the broker's last will when the
// program is killed, "offline" without the will when it ends cleanly, and a bad setting that
// leaves the program running without MQTT.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "tests/app/program_run.h"
#include "tests/mqtt/mqtt_broker.h"

namespace {

using namespace mqtt_test;

std::map<std::string, std::string> environment_for(const Broker& broker, const std::string& name) {
    return {{"VISICAM_MQTT", "127.0.0.1:" + std::to_string(broker.port())}, {"VISICAM_NAME", name}};
}

TEST(MqttProgram, KilledProcessGoesOfflineThroughTheLastWill) {
    const Broker broker;
    const Subscriber observer(broker, {"visicam/victim/#"});
    const app_test::WorkDir dir;
    app_test::ProgramRun driver("mqtt_test_driver", dir, {}, environment_for(broker, "victim"), "driver");
    ASSERT_TRUE(driver.wait_for_out("[MQTT] connected to 127.0.0.1:" + std::to_string(broker.port())));
    ASSERT_TRUE(observer.wait_for("visicam/victim/person", "1"));
    EXPECT_EQ(observer.payloads("visicam/victim/available"), std::vector<std::string>{"online"});

    driver.signal(SIGKILL);
    EXPECT_EQ(driver.wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(observer.wait_for("visicam/victim/available", "offline"));
    const Subscriber later(broker, {"visicam/victim/available"}, true);
    ASSERT_TRUE(later.wait_for("visicam/victim/available", "offline"));
    EXPECT_TRUE(later.messages().front().retained);
}

TEST(MqttProgram, CleanEndSaysOfflineOnceWithoutTheWill) {
    const Broker broker;
    const Subscriber observer(broker, {"visicam/leaver/available"});
    const app_test::WorkDir dir;
    app_test::ProgramRun driver("mqtt_test_driver", dir, {}, environment_for(broker, "leaver"), "driver");
    ASSERT_TRUE(observer.wait_for("visicam/leaver/available", "online"));
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
    ASSERT_TRUE(observer.wait_for("visicam/leaver/available", "offline"));
    // A last will on top of the program's own "offline" would come as a second one; a marker
    // published after the program ended shows the observer has seen everything before it.
    Child marker({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                  "visicam/leaver/available", "-m", "marker"},
                 dir.file("marker.out"));
    EXPECT_EQ(marker.wait_exit(), 0);
    ASSERT_TRUE(observer.wait_for("visicam/leaver/available", "marker"));
    EXPECT_EQ(observer.payloads("visicam/leaver/available"), (std::vector<std::string>{"online", "offline", "marker"}));
    // The broker saw a DISCONNECT ("disconnected"), not a connection that just closed.
    const std::string client = "Client visicam_leaver_" + std::to_string(driver.pid());
    EXPECT_NE(broker.log().find(client + " disconnected."), std::string::npos) << broker.log();
    EXPECT_EQ(broker.log().find(client + " closed its connection."), std::string::npos) << broker.log();
}

TEST(MqttProgram, BadSettingGivesOneLineAndTheProgramGoesOn) {
    const app_test::WorkDir dir;
    app_test::ProgramRun driver(
        "mqtt_test_driver", dir, {},
        {{"VISICAM_MQTT", "localhost:0"}, {"VISICAM_MQTT_USER", "u"}, {"VISICAM_MQTT_PASSWORD", "do-not-print"}},
        "driver");
    ASSERT_TRUE(driver.wait_for_out("driver: without MQTT"));
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
    const std::vector<std::string> lines = app_test::lines_of(driver.out() + driver.err());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[MQTT] VISICAM_MQTT=\"localhost:0\" is not host[:port] with a port of 1..65535; MQTT is off",
                         "driver: without MQTT", "driver: stopped"}));
}

}  // namespace
