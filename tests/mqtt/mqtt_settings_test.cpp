// Settings from the environment: what turns MQTT on, TLS and its default port, what each bad
// value says, and that the password never appears in a message.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "mqtt/mqtt_settings.h"

namespace {

using Environment = std::map<std::string, std::string>;

// Feeds made-up variables to mqtt_settings_from through a lookup function, so the tests neither
// read nor change the process environment. A missing variable comes back as nullopt and an empty
// one as an empty string, which lets the tables cover both. The result is checked for three
// outcomes: settings with an empty error, an error line without settings, or neither when MQTT is
// simply not asked for. The good, TLS and bad tables drive one parameterised test each.
MqttSettingsResult settings_of(const Environment& environment) {
    return mqtt_settings_from([&](const std::string& name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    });
}

// A case's name from its variables: index, then names and values with anything but letters and
// digits as '_' (gtest names allow nothing else), so a failure names the setting it was about.
std::string case_name(std::size_t index, const Environment& environment) {
    // The index keeps names unique, as gtest requires, even when two cases look the same once
    // their punctuation is replaced.
    std::string name = "c" + std::to_string(index);
    for (const auto& [key, value] : environment) {
        // Uses the part of the key after its last underscore and at most 24 characters of the
        // value. The map is sorted by key, so case 2 of the good table becomes
        // c2_INDEX_3_MQTT_h_65535.
        name += "_" + key.substr(key.rfind('_') + 1) + "_" + value.substr(0, 24);
    }
    for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

struct GoodCase {
    Environment environment;
    std::string host;
    int port;
    std::string name;
    // Host and port joined for display, with an IPv6 host put back in brackets.
    std::string address;
};

class GoodSettings : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodSettings, TurnMqttOn) {
    const GoodCase& c = GetParam();
    const MqttSettingsResult result = settings_of(c.environment);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(result.settings.has_value()) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.settings->host, c.host);
    EXPECT_EQ(result.settings->port, c.port);
    EXPECT_EQ(result.settings->name, c.name);
    EXPECT_EQ(result.settings->address(), c.address);
}

// Without a port 1883 is used. The name is VISICAM_NAME, or "cam" and the camera index if that is
// unset or empty, and the index falls back to 0 when missing or not a number, as with "x".
// Brackets are taken off an IPv6 host, so "[::1]:1885" gives host ::1, and an interface suffix
// such as %eth0 stays part of the host.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodSettings,
    testing::Values(
        GoodCase{{{"VISICAM_MQTT", "broker.local"}}, "broker.local", 1883, "cam0", "broker.local:1883"},
        GoodCase{{{"VISICAM_MQTT", "127.0.0.1:1884"}}, "127.0.0.1", 1884, "cam0", "127.0.0.1:1884"},
        GoodCase{{{"VISICAM_MQTT", "h:65535"}, {"USE_CAM_INDEX", "3"}}, "h", 65535, "cam3", "h:65535"},
        GoodCase{{{"VISICAM_MQTT", "h:1"}, {"USE_CAM_INDEX", "x"}}, "h", 1, "cam0", "h:1"},
        GoodCase{{{"VISICAM_MQTT", "[::1]:1885"}}, "::1", 1885, "cam0", "[::1]:1885"},
        GoodCase{{{"VISICAM_MQTT", "[fe80::1%eth0]"}}, "fe80::1%eth0", 1883, "cam0", "[fe80::1%eth0]:1883"},
        GoodCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", "Front_door-2"}, {"USE_CAM_INDEX", "5"}},
                 "h",
                 1883,
                 "Front_door-2",
                 "h:1883"},
        GoodCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", ""}, {"USE_CAM_INDEX", "1"}}, "h", 1883, "cam1", "h:1883"}),
    [](const testing::TestParamInfo<GoodCase>& info) { return case_name(info.index, info.param.environment); });

TEST(MqttSettings, OffWithoutAWordWhenUnsetOrEmpty) {
    // The third environment holds a name that would be an error with a broker set. Without
    // VISICAM_MQTT it must go unmentioned, so the switch is checked before the rest is judged.
    for (const Environment& environment : {Environment{}, Environment{{"VISICAM_MQTT", ""}},
                                           Environment{{"VISICAM_MQTT_USER", "u"}, {"VISICAM_NAME", "a/b"}}}) {
        const MqttSettingsResult result = settings_of(environment);
        EXPECT_FALSE(result.settings.has_value());
        EXPECT_EQ(result.error, "");
    }
}

// The colon and the space in the password show that it is taken whole, neither split nor trimmed.
TEST(MqttSettings, CredentialsAreKept) {
    const MqttSettingsResult result =
        settings_of({{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_USER", "visicam"}, {"VISICAM_MQTT_PASSWORD", "pa:ss word"}});
    ASSERT_TRUE(result.settings.has_value());
    EXPECT_EQ(result.settings->user, "visicam");
    EXPECT_EQ(result.settings->password, "pa:ss word");
}

struct TlsCase {
    // Used directly as the gtest name, so it may hold only letters and digits and must be unique
    // in the table.
    std::string name;
    Environment environment;
    bool tls;
    int port;
    std::string ca_file;
};

class TlsSettings : public testing::TestWithParam<TlsCase> {};

TEST_P(TlsSettings, SwitchPortAndCaFile) {
    const TlsCase& c = GetParam();
    const MqttSettingsResult result = settings_of(c.environment);
    ASSERT_TRUE(result.settings.has_value()) << result.error;
    EXPECT_EQ(result.settings->tls, c.tls);
    EXPECT_EQ(result.settings->port, c.port);
    EXPECT_EQ(result.settings->ca_file, c.ca_file);
}

// TLS moves the default port from 1883 to 8883, but a port written in VISICAM_MQTT wins, as
// OwnPort shows with 1883 over TLS. The switch ignores case, and unset, empty, 0 and OFF all leave
// it off without an error.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsSettings,
    testing::Values(TlsCase{"Unset", {{"VISICAM_MQTT", "h"}}, false, 1883, ""},
                    TlsCase{"Empty", {{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", ""}}, false, 1883, ""},
                    TlsCase{"Zero", {{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "0"}}, false, 1883, ""},
                    TlsCase{"Off", {{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "OFF"}}, false, 1883, ""},
                    TlsCase{"One", {{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "1"}}, true, 8883, ""},
                    TlsCase{"True", {{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "True"}}, true, 8883, ""},
                    TlsCase{"Yes", {{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "yes"}}, true, 8883, ""},
                    TlsCase{"On", {{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "on"}}, true, 8883, ""},
                    TlsCase{"OwnPort", {{"VISICAM_MQTT", "h:1883"}, {"VISICAM_MQTT_TLS", "1"}}, true, 1883, ""},
                    TlsCase{
                        "CaFile",
                        {{"VISICAM_MQTT", "[::1]"}, {"VISICAM_MQTT_TLS", "1"}, {"VISICAM_MQTT_CAFILE", "/etc/ca.pem"}},
                        true,
                        8883,
                        "/etc/ca.pem"}),
    [](const testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

struct BadCase {
    Environment environment;
    std::string says;  // part of the one error line
};

class BadSettings : public testing::TestWithParam<BadCase> {};

TEST_P(BadSettings, GiveOneLineAndLeaveMqttOff) {
    const BadCase& c = GetParam();
    // A copy, because the parameter is const and the credentials are added below.
    Environment environment = c.environment;
    // Gives each case without a password of its own one to leak, so the last check means something
    // in every row.
    if (!environment.contains("VISICAM_MQTT_PASSWORD")) environment["VISICAM_MQTT_PASSWORD"] = "hunter2";
    // A password without a user is an error in itself and could hide the one under test. The case
    // about that error sets an empty user, which contains() finds and so leaves alone.
    if (!environment.contains("VISICAM_MQTT_USER")) environment["VISICAM_MQTT_USER"] = "visicam";
    const MqttSettingsResult result = settings_of(environment);
    EXPECT_FALSE(result.settings.has_value());
    EXPECT_TRUE(result.error.starts_with("[MQTT] ")) << result.error;
    EXPECT_TRUE(result.error.ends_with("; MQTT is off")) << result.error;
    EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
    // Holds even for the case whose name contains a real newline, since the message must show it
    // as an escape.
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
    EXPECT_EQ(result.error.find("hunter2"), std::string::npos) << result.error;
}

// Port cases sit on the edges of 1..65535: 0 and 65536 are refused, and the 20-digit number is too
// large even for 64 bits. An IPv6 address without brackets is refused because its colons cannot be
// told from the port's, and brackets round a plain host name are refused too. The 65-letter name
// is one over the limit. A CA file is an error both when the TLS switch is unset and when it is
// "no". Rows that expect only "VISICAM_MQTT=" check that the right variable is blamed, not the
// wording.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSettings,
    testing::Values(
        BadCase{{{"VISICAM_MQTT", "host:"}}, "VISICAM_MQTT=\"host:\""},
        BadCase{{{"VISICAM_MQTT", ":1883"}}, "VISICAM_MQTT=\":1883\""},
        BadCase{{{"VISICAM_MQTT", "host:0"}}, "port of 1..65535"},
        BadCase{{{"VISICAM_MQTT", "host:65536"}}, "VISICAM_MQTT=\"host:65536\""},
        BadCase{{{"VISICAM_MQTT", "host:99999999999999999999"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "host:+1883"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "host:18x3"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "host: 1883"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "a:1:2"}}, "VISICAM_MQTT="}, BadCase{{{"VISICAM_MQTT", "::1"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "[::1"}}, "VISICAM_MQTT="}, BadCase{{{"VISICAM_MQTT", "[::1]x"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "[host]:1883"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "mqtt://host"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "two words"}}, "VISICAM_MQTT="},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", "a/b"}}, "VISICAM_NAME=\"a/b\""},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", "cam+"}}, "VISICAM_NAME="},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", "#"}}, "VISICAM_NAME="},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", "front door"}}, "VISICAM_NAME="},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", std::string(65, 'a')}}, "at most 64"},
        // The environment's text is quoted on one line, escapes shown rather than obeyed.
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_NAME", "x\n[MQTT] connected"}},
                "VISICAM_NAME=\"x\\n[MQTT] connected\""},
        BadCase{{{"VISICAM_MQTT", "h\x1b[2J:1883"}}, "VISICAM_MQTT=\"h\\x1b[2J:1883\""},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_USER", ""}},
                "VISICAM_MQTT_PASSWORD is set without VISICAM_MQTT_USER"},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "2"}}, "VISICAM_MQTT_TLS=\"2\" is not 1, true"},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", " 1"}}, "VISICAM_MQTT_TLS=\" 1\""},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "enabled"}}, "VISICAM_MQTT_TLS="},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_CAFILE", "/etc/ca.pem"}},
                "VISICAM_MQTT_CAFILE is set without VISICAM_MQTT_TLS=1"},
        BadCase{{{"VISICAM_MQTT", "h"}, {"VISICAM_MQTT_TLS", "no"}, {"VISICAM_MQTT_CAFILE", "/etc/ca.pem"}},
                "VISICAM_MQTT_CAFILE is set without"}),
    [](const testing::TestParamInfo<BadCase>& info) { return case_name(info.index, info.param.environment); });

}  // namespace
