// The publisher over TLS against a real broker with a test CA: messages arrive over a verified
// session with a user and password, and a broker that does not verify (another CA, another name)
// or a CA file that is not one costs one line while the publisher keeps trying and never blocks.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mqtt/mqtt_publisher.h"
#include "tests/app/program_run.h"
#include "tests/mqtt/mqtt_broker.h"

namespace {

using namespace mqtt_test;

const std::vector<std::string> kLabels = {"person", "car"};
const Credentials kCredentials{"visicam", "tls-s3cret"};

detection person() {
    return {{320, 320, 40, 80}, 0, 0.9f};
}

MqttSettings tls_settings(const Broker& broker, const std::string& name, const std::string& ca_file) {
    MqttSettings settings;
    settings.host = "127.0.0.1";
    settings.port = broker.port();
    settings.name = name;
    settings.tls = true;
    settings.ca_file = ca_file;
    settings.user = kCredentials.user;
    settings.password = kCredentials.password;
    return settings;
}

MqttPublisherOptions options_with(LineLog& log) {
    MqttPublisherOptions options;
    options.log = log.sink();
    return options;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

class MqttTls : public testing::Test {
protected:
    const TestCertificates certificates;
    const Broker broker{kCredentials, &certificates};
};

TEST_F(MqttTls, PublishesOverAVerifiedSessionWithUserAndPassword) {
    const Subscriber observer(broker, {"visicam/sealed/#"});
    LineLog log;
    MqttPublisher publisher(tls_settings(broker, "sealed", certificates.ca_file()), kLabels, options_with(log));
    ASSERT_TRUE(publisher.start());
    ASSERT_TRUE(observer.wait_for("visicam/sealed/available", "online")) << broker.log();
    publisher.publish_detections(R"({"sealed":1})", std::vector<detection>{person()});
    EXPECT_TRUE(observer.wait_for("visicam/sealed/person", "1"));
    EXPECT_TRUE(observer.wait_for("visicam/sealed/detections", R"({"sealed":1})"));
    publisher.stop();
    EXPECT_TRUE(observer.wait_for("visicam/sealed/available", "offline"));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[MQTT] connected to 127.0.0.1:" + std::to_string(broker.port()) + " over TLS"});
}

// A broker that TLS must turn away, seen from the publisher's side.
struct Rejection {
    std::string name;
    std::string server_names;  // the broker's certificate; empty: the test broker's own
    std::string ca;            // "other": a CA that did not sign it; "garbage": a file that holds no certificate
    std::string says;          // part of the one line
};

class MqttTlsRejection : public testing::TestWithParam<Rejection> {};

TEST_P(MqttTlsRejection, OneLineWhileRetryingAndThePipelineIsNeverHeld) {
    const Rejection& c = GetParam();
    const TestCertificates broker_certificates(c.server_names.empty() ? "DNS:localhost,IP:127.0.0.1" : c.server_names);
    const Broker broker(kCredentials, &broker_certificates);
    const TestCertificates other;
    const app_test::WorkDir dir;
    const std::string ca_file = dir.file("ca.pem");
    if (c.ca == "garbage")
        std::ofstream(ca_file) << "not a certificate\n";
    else
        std::ofstream(ca_file) << app_test::read_file(c.ca == "other" ? other.ca_file()
                                                                      : broker_certificates.ca_file());

    LineLog log;
    MqttPublisherOptions options = options_with(log);
    options.queue_capacity = 4;
    MqttPublisher publisher(tls_settings(broker, "doubted", ca_file), kLabels, options);
    ASSERT_TRUE(publisher.start());
    // The publisher tries again and again while frames are handed in: every call returns and the
    // queue keeps the newest. Its attempts reach the broker unless the CA file fails first.
    const std::size_t probe = occurrences(broker.log(), "New connection from");
    ASSERT_TRUE(wait_until([&] {
        publisher.publish_detections("{}", std::vector<detection>{person()});
        const bool attempts = c.ca == "garbage" || occurrences(broker.log(), "New connection from") >= probe + 2;
        return attempts && log.count("[MQTT]") > 0 && publisher.dropped() > 0;
    }));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << broker.log();
    EXPECT_TRUE(lines[0].starts_with("[MQTT] cannot connect to 127.0.0.1:" + std::to_string(broker.port()) + ": "))
        << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; retrying")) << lines[0];
    EXPECT_EQ(lines[0].find(kCredentials.password), std::string::npos) << lines[0];
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();

    if (c.ca == "garbage") {
        // Still trying: a CA file put right is taken at the next attempt.
        std::ofstream(ca_file) << app_test::read_file(broker_certificates.ca_file());
        EXPECT_TRUE(log.wait_for("[MQTT] connected to")) << broker.log();
    }
    publisher.stop();
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(kCredentials.password), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MqttTlsRejection,
    testing::Values(Rejection{"AnotherCa", "", "other", "certificate verify failed"},
                    Rejection{"AnotherName", "DNS:elsewhere.test", "", "certificate verify failed"},
                    Rejection{"CaFileWithoutCertificate", "", "garbage", "no certificate or crl found"}),
    [](const testing::TestParamInfo<Rejection>& info) { return info.param.name; });

TEST(MqttTlsSetup, UnreadableCaFileLeavesMqttOffWithOneLine) {
    LineLog log;
    MqttSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 1;
    settings.name = "blind";
    settings.tls = true;
    settings.ca_file = "/nonexistent/ca.pem";
    settings.user = kCredentials.user;
    settings.password = kCredentials.password;
    MqttPublisher publisher(settings, kLabels, options_with(log));
    EXPECT_FALSE(publisher.start());
    publisher.publish_detections("{}", std::vector<detection>{person()});  // ignored, as without MQTT
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[MQTT] cannot read the CA file \"/nonexistent/ca.pem\": No "
                                                    "such file or directory; MQTT is off"});
}

// The same from the environment, in a program of its own (mqtt_test_driver): the broker named
// as "localhost", so that the name check meets a DNS name.
std::map<std::string, std::string> tls_environment(const Broker& broker, const std::string& ca_file) {
    return {{"VISICAM_MQTT", "localhost:" + std::to_string(broker.port())},
            {"VISICAM_MQTT_TLS", "yes"},
            {"VISICAM_MQTT_CAFILE", ca_file},
            {"VISICAM_MQTT_USER", kCredentials.user},
            {"VISICAM_MQTT_PASSWORD", kCredentials.password},
            {"VISICAM_NAME", "driven"}};
}

TEST_F(MqttTls, ProgramPublishesOverTlsAsTheEnvironmentSays) {
    const Subscriber observer(broker, {"visicam/driven/#"});
    const app_test::WorkDir dir;
    app_test::ProgramRun driver("mqtt_test_driver", dir, {}, tls_environment(broker, certificates.ca_file()), "driver");
    EXPECT_TRUE(observer.wait_for("visicam/driven/person", "1")) << driver.out();
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
    EXPECT_TRUE(observer.wait_for("visicam/driven/available", "offline"));
    EXPECT_EQ(app_test::lines_of(driver.out()),
              (std::vector<std::string>{"driver: publishing",
                                        "[MQTT] connected to localhost:" + std::to_string(broker.port()) + " over TLS",
                                        "driver: stopped"}));
}

TEST_F(MqttTls, ProgramWithTheWrongCaStaysUpAndEndsCleanly) {
    const TestCertificates other;
    const app_test::WorkDir dir;
    app_test::ProgramRun driver("mqtt_test_driver", dir, {}, tls_environment(broker, other.ca_file()), "driver");
    const std::size_t probe = occurrences(broker.log(), "New connection from");
    ASSERT_TRUE(wait_until([&] { return occurrences(broker.log(), "New connection from") >= probe + 2; }));
    ASSERT_TRUE(driver.wait_for_out("certificate verify failed"));
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
    const std::string output = driver.out() + driver.err();
    EXPECT_EQ(occurrences(output, "[MQTT]"), 1u) << output;
    EXPECT_EQ(output.find(kCredentials.password), std::string::npos) << output;
}

}  // namespace
