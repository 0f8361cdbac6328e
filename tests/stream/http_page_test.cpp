// Plain HTTP on the WebSocket port: the page at "/", 404 for everything else.
#include <gtest/gtest.h>

#include "stream/ws_server.h"
#include "tests/stream/stream_test_support.h"

namespace {

const std::string kPage =
    "<!DOCTYPE html><title>viewer \xE2\x80\x94 test</title><p>" + std::string(50'000, 'x') + "</p>";

struct HttpCase {
    const char* name;
    bool page_set;
    const char* method;
    const char* path;
    int status;
};

void PrintTo(const HttpCase& c, std::ostream* os) {
    *os << c.method << ' ' << c.path;
}

class HttpOnTheStreamPort : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpOnTheStreamPort, Answers) {
    const HttpCase& c = GetParam();
    WSServer server;
    if (c.page_set) server.setPage(kPage);
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port));

    const auto reply = stream_test::probe_http(port, c.method, c.path);
    EXPECT_EQ(reply["status"], c.status) << reply["body"];
    if (c.status == 200) {
        EXPECT_EQ(reply["content_type"], "text/html; charset=utf-8");
        EXPECT_EQ(reply["body"], kPage);
    } else {
        EXPECT_EQ(reply["content_type"], "text/plain; charset=utf-8");
        EXPECT_EQ(reply["body"], "Not found\n");
    }

    // The WebSocket protocols work next to it.
    server.setJSON("{}");
    stream_test::ProbeOptions options;
    options.messages = 1;
    const auto report = stream_test::probe_ws(port, "json", options);
    EXPECT_EQ(report["clients"][0]["messages"].size(), 1u) << report;
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpOnTheStreamPort,
                         ::testing::Values(HttpCase{"PageAtRoot", true, "GET", "/", 200},
                                           HttpCase{"PageWithQuery", true, "GET", "/?server=board:8081", 200},
                                           HttpCase{"OtherPath", true, "GET", "/index.html", 404},
                                           HttpCase{"DeepPath", true, "GET", "/a/b/../c", 404},
                                           HttpCase{"PostToRoot", true, "POST", "/", 404},
                                           HttpCase{"NoPageSet", false, "GET", "/", 404}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
