// VISICAM_RTSP_PORT and the settings the re-stream shares with the streaming port.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "rtsp/rtsp_settings.h"

namespace {

constexpr int kWebSocketPort = 8081;

struct Case {
    std::string name;
    std::map<std::string, std::string> variables;
    std::string camera;
    int port;             // 0: no re-stream or a problem
    std::string problem;  // expected problem; empty: none
};

RtspSettingsResult settings_of(const Case& c) {
    return rtsp_settings_from(
        [&](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        },
        kWebSocketPort, c.camera);
}

class RtspSettingsCase : public ::testing::TestWithParam<Case> {};

TEST_P(RtspSettingsCase, ReadsTheVariables) {
    const Case& c = GetParam();
    const RtspSettingsResult result = settings_of(c);
    if (!c.problem.empty()) {
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.problem);
    } else if (c.port == 0) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    } else {
        ASSERT_TRUE(std::holds_alternative<RtspSettings>(result)) << std::get<std::string>(result);
        const RtspSettings& settings = std::get<RtspSettings>(result);
        EXPECT_EQ(settings.port, c.port);
        EXPECT_EQ(settings.path, c.camera);
        const auto bind = c.variables.find("VISICAM_BIND");
        EXPECT_EQ(settings.access.bind_address, bind == c.variables.end() ? "" : bind->second);
        const auto users = c.variables.find("VISICAM_HTPASSWD");
        EXPECT_EQ(settings.access.htpasswd_path, users == c.variables.end() ? "" : users->second);
    }
}

const std::string kNumber = "' is not a whole number from 1 to 65535";

INSTANTIATE_TEST_SUITE_P(
    Variables, RtspSettingsCase,
    ::testing::Values(
        Case{"Unset", {}, "cam0", 0, ""}, Case{"Empty", {{"VISICAM_RTSP_PORT", ""}}, "cam0", 0, ""},
        Case{"Port", {{"VISICAM_RTSP_PORT", "8554"}}, "cam0", 8554, ""},
        Case{"Lowest", {{"VISICAM_RTSP_PORT", "1"}}, "porch_2.a~b", 1, ""},
        Case{"Highest", {{"VISICAM_RTSP_PORT", "65535"}}, "cam0", 65535, ""},
        Case{"WithAccess",
             {{"VISICAM_RTSP_PORT", "8554"}, {"VISICAM_BIND", "::1"}, {"VISICAM_HTPASSWD", "/etc/visicam/users"}},
             "cam0",
             8554,
             ""},
        Case{"Zero", {{"VISICAM_RTSP_PORT", "0"}}, "cam0", 0, "VISICAM_RTSP_PORT: '0" + kNumber},
        Case{"TooHigh", {{"VISICAM_RTSP_PORT", "65536"}}, "cam0", 0, "VISICAM_RTSP_PORT: '65536" + kNumber},
        Case{"Negative", {{"VISICAM_RTSP_PORT", "-1"}}, "cam0", 0, "VISICAM_RTSP_PORT: '-1" + kNumber},
        Case{"Trailing", {{"VISICAM_RTSP_PORT", "8554 "}}, "cam0", 0, "VISICAM_RTSP_PORT: '8554 " + kNumber},
        Case{"Word", {{"VISICAM_RTSP_PORT", "rtsp"}}, "cam0", 0, "VISICAM_RTSP_PORT: 'rtsp" + kNumber},
        Case{"WebSocketPort",
             {{"VISICAM_RTSP_PORT", "8081"}},
             "cam0",
             0,
             "VISICAM_RTSP_PORT: 8081 is the WebSocket port (YOLOX_WS_PORT)"},
        Case{"NameWithSlash",
             {{"VISICAM_RTSP_PORT", "8554"}},
             "cam/0",
             0,
             "VISICAM_NAME: 'cam/0' cannot be the RTSP stream's path (letters, digits and - _ . ~ only)"},
        Case{"NameWithSpace",
             {{"VISICAM_RTSP_PORT", "8554"}},
             "front door",
             0,
             "VISICAM_NAME: 'front door' cannot be the RTSP stream's path (letters, digits and - _ . ~ only)"},
        Case{"NameDots",
             {{"VISICAM_RTSP_PORT", "8554"}},
             "..",
             0,
             "VISICAM_NAME: '..' cannot be the RTSP stream's path (letters, digits and - _ . ~ only)"},
        Case{"BadBind",
             {{"VISICAM_RTSP_PORT", "8554"}, {"VISICAM_BIND", "board.local"}},
             "cam0",
             0,
             "VISICAM_BIND: 'board.local' is not an IPv4 or IPv6 address"},
        Case{"HalfTls",
             {{"VISICAM_RTSP_PORT", "8554"}, {"VISICAM_TLS_CERT", "/etc/cert.pem"}},
             "cam0",
             0,
             "VISICAM_TLS_CERT is set without VISICAM_TLS_KEY"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
