// Which pages may use the streaming port from a browser: WebSocket upgrades by Origin header,
// and the CORS answer of the HTTP API, against a running server and real clients.
#include <gtest/gtest.h>

#include <string>

#include "stream/origin_policy.h"
#include "stream/ws_server.h"
#include "tests/stream/stream_test_support.h"

namespace {

using nlohmann::json;

// "{port}" in a case's text stands for the server's port.
std::string with_port(std::string text, int port) {
    for (size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

struct OriginCase {
    const char* name;
    const char* allowed;  // VISICAM_ALLOWED_ORIGINS; "" for none
    const char* origin;   // the request's Origin header; "" for none
    bool upgraded;
    const char* cors;  // the API's access-control-allow-origin; "" for none
};

void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << c.name;
}

class OriginHeader : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginHeader, DecidesUpgradeAndCors) {
    const OriginCase& c = GetParam();
    WSServer server;
    server.setJSON("{}");
    server.setRoute("/api/stats", "application/json", [] { return HttpReply{200, "{}"}; });
    WSServerOptions options;
    std::string problem;
    const auto policy = OriginPolicy::parse(c.allowed, &problem);
    ASSERT_TRUE(policy) << problem;
    options.origins = *policy;
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port, options));

    stream_test::ProbeOptions request;
    if (*c.origin != '\0') request.headers = {"Origin: " + with_port(c.origin, port)};
    request.messages = 1;
    const json client = stream_test::probe_ws(port, "json", request)["clients"][0];
    if (c.upgraded) {
        EXPECT_TRUE(client["error"].is_null()) << client;
        EXPECT_EQ(client["messages"].size(), 1u) << client;
    } else {
        EXPECT_EQ(client["status"], 403) << client;
    }

    const json reply = stream_test::probe_http(port, "GET", "/api/stats", request);
    EXPECT_EQ(reply["status"], 200);
    const json& headers = reply["headers"];
    if (*c.cors == '\0') {
        EXPECT_FALSE(headers.contains("access-control-allow-origin")) << headers;
    } else {
        EXPECT_EQ(headers.value("access-control-allow-origin", ""), with_port(c.cors, port)) << headers;
        EXPECT_EQ(headers.value("vary", ""), "Origin") << headers;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginHeader,
    ::testing::Values(OriginCase{"SameOrigin", "", "http://127.0.0.1:{port}", true, ""},
                      OriginCase{"SameOriginOtherCase", "", "HTTP://127.0.0.1:{port}", true, ""},
                      OriginCase{"NoOrigin", "", "", true, ""},
                      OriginCase{"OtherHost", "", "http://evil.example:{port}", false, ""},
                      OriginCase{"OtherPort", "", "http://127.0.0.1:1", false, ""},
                      OriginCase{"SchemeMismatch", "", "https://127.0.0.1:{port}", false, ""},
                      OriginCase{"FilePage", "", "null", false, ""},
                      OriginCase{"Listed", "http://viewer.example:8080, https://ops.example", "https://ops.example",
                                 true, "https://ops.example"},
                      OriginCase{"ListedWithDefaultPort", "https://ops.example", "https://ops.example:443", true,
                                 "https://ops.example:443"},
                      OriginCase{"NotListed", "https://ops.example", "https://ops.example:8443", false, ""},
                      OriginCase{"FilePageListed", "null", "null", true, "null"},
                      OriginCase{"Star", "*", "http://anywhere.example", true, "http://anywhere.example"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListCase {
    const char* name;
    const char* list;
    const char* problem;
};

class AllowedOriginsList : public ::testing::TestWithParam<ListCase> {};

TEST_P(AllowedOriginsList, RefusesWhatIsNoOrigin) {
    std::string problem;
    EXPECT_FALSE(OriginPolicy::parse(GetParam().list, &problem));
    EXPECT_EQ(problem, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AllowedOriginsList,
    ::testing::Values(
        ListCase{"HostOnly", "viewer.example",
                 "'viewer.example' is not an origin (scheme://host[:port] with http or https), null or *"},
        ListCase{"WithPath", "https://a.example/viewer",
                 "'https://a.example/viewer' is not an origin (scheme://host[:port] with http or https), null or *"},
        ListCase{"OtherScheme", "ftp://a.example",
                 "'ftp://a.example' is not an origin (scheme://host[:port] with http or https), null or *"},
        ListCase{"EmptyEntry", "https://a.example,,https://b.example",
                 "'' is not an origin (scheme://host[:port] with http or https), null or *"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
