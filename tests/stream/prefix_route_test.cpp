// Prefix routes (a path and everything below it, with the query) and the tracks protocol, under
// the same access control as the exact routes and the other protocols.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "stream/ws_server.h"
#include "tests/stream/stream_test_support.h"

namespace {

using nlohmann::json;

// The handler's echo: the path it saw and the query's parameters, "name=value" joined by '&'.
HttpReply echo(const char* who, const HttpRequest& request) {
    // The handler's name comes first, so the body shows which route answered. Each parameter
    // follows in its own brackets, which keeps empty values and decoded spaces visible:
    // "/api/events?label=a%20b&flag" gives "events /api/events [label=a b] [flag=]".
    std::string text = std::string(who) + " " + request.path;
    for (const auto& [name, value] : request.query) text += " [" + name + "=" + value + "]";
    // The type differs from the application/json the routes are registered with, so the test can
    // tell that a type set in the reply wins.
    return HttpReply{200, text, "text/x-echo"};
}

struct RouteCase {
    const char* name;
    const char* target;
    int status;
    const char* body;  // the echo, or "" for 404
};

class PrefixRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PrefixRoute, AnswersItsPathAndWhatIsBelow) {
    WSServer server;
    // The three routes overlap and the shortest prefix is registered first: if the first match
    // won, "events" would answer /api/events/deep/1 and the exact path too, and both precedence
    // rows would fail.
    server.setPrefixRoute("/api/events", "application/json", [](const HttpRequest& r) { return echo("events", r); });
    server.setPrefixRoute("/api/events/deep", "application/json", [](const HttpRequest& r) { return echo("deep", r); });
    server.setRoute("/api/events/exact", "text/plain", [] { return HttpReply{200, "exact"}; });
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port));
    const json reply = stream_test::probe_http(port, "GET", GetParam().target);
    EXPECT_EQ(reply["status"], GetParam().status);
    if (GetParam().status == 200) {
        EXPECT_EQ(reply["body"], GetParam().body);
        // The exact route's reply names no type and takes the registered text/plain.
        const bool exact = std::string(GetParam().body) == "exact";
        EXPECT_EQ(reply["content_type"], exact ? "text/plain" : "text/x-echo");
    }
}

// /api/eventsx starts with the same characters as the prefix but has no '/' after them, so it must
// not count as below it.
INSTANTIATE_TEST_SUITE_P(
    Table, PrefixRoute,
    ::testing::Values(RouteCase{"itself", "/api/events", 200, "events /api/events"},
                      RouteCase{"query", "/api/events?label=a%20b&limit=5&flag", 200,
                                "events /api/events [label=a b] [limit=5] [flag=]"},
                      RouteCase{"below", "/api/events/7/snapshot.jpg", 200, "events /api/events/7/snapshot.jpg"},
                      RouteCase{"longer_prefix_wins", "/api/events/deep/1", 200, "deep /api/events/deep/1"},
                      RouteCase{"exact_route_wins", "/api/events/exact", 200, "exact"},
                      RouteCase{"not_below", "/api/eventsx", 404, ""}, RouteCase{"elsewhere", "/api/other", 404, ""}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kTracks = R"({"frame":1,"time":2.5,"tracks":[]})";

// Starts a fresh server for each test, with one user and one listed origin. Members are destroyed
// in reverse order, so the server goes before the htpasswd file it was given.
class AccessToPrefixRoutesAndTracks : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary stream is closed at the end of this statement, so the entry is written out
        // before the server starts.
        std::ofstream(users.path()) << stream_test::run_capture("htpasswd -nbB ann secret-words") << "\n";
        server.setPrefixRoute("/api/events", "application/json", [](const HttpRequest&) {
            return HttpReply{200, "[]"};
        });
        server.setTracks(kTracks);
        WSServerOptions options;
        options.htpasswd_path = users.path();
        options.origins = OriginPolicy::parse("https://ops.example", nullptr).value();
        ASSERT_TRUE(server.start(port, options));
    }
    // An empty header makes an anonymous client. Tests append Origin headers afterwards, because
    // the assignment here replaces the list.
    stream_test::ProbeOptions with(const std::string& header) const {
        stream_test::ProbeOptions options;
        options.messages = 1;
        if (!header.empty()) options.headers = {header};
        return options;
    }
    // printf adds no newline that would become part of the encoded password, and -w0 stops base64
    // from wrapping the header value.
    const std::string login =
        "Authorization: Basic " + stream_test::run_capture("printf ann:secret-words | base64 -w0");
    const int port = stream_test::free_port();
    stream_test::TempFile users{""};
    WSServer server;
};

TEST_F(AccessToPrefixRoutesAndTracks, NeedLoginsAndAnswerCorsToListedOriginsOnly) {
    EXPECT_EQ(stream_test::probe_http(port, "GET", "/api/events/1", with(""))["status"], 401);
    const json allowed = stream_test::probe_http(port, "GET", "/api/events/1", with(login));
    EXPECT_EQ(allowed["status"], 200);
    stream_test::ProbeOptions listed = with(login);
    listed.headers.push_back("Origin: https://ops.example");
    EXPECT_EQ(stream_test::probe_http(port, "GET", "/api/events", listed)["headers"]["access-control-allow-origin"],
              "https://ops.example");
    stream_test::ProbeOptions foreign = with(login);
    foreign.headers.push_back("Origin: https://evil.example");
    EXPECT_FALSE(stream_test::probe_http(port, "GET", "/api/events", foreign)["headers"].contains(
        "access-control-allow-origin"));
}

TEST_F(AccessToPrefixRoutesAndTracks, TracksProtocolNeedsTheLoginAndAnAllowedOrigin) {
    EXPECT_EQ(stream_test::probe_ws(port, "tracks", with(""))["clients"][0]["status"], 401);
    // With a valid login only the origin is left to refuse, which separates this 403 from the 401
    // above.
    stream_test::ProbeOptions foreign = with(login);
    foreign.headers.push_back("Origin: https://evil.example");
    EXPECT_EQ(stream_test::probe_ws(port, "tracks", foreign)["clients"][0]["status"], 403);
    // Holds the same text that SetUp gave to setTracks, so a match shows it arrives unchanged. The
    // accepted request carries the login and no Origin header.
    const stream_test::TempFile expected(kTracks);
    stream_test::ProbeOptions allowed = with(login);
    allowed.expect_files = {expected.path().string()};
    const json client = stream_test::probe_ws(port, "tracks", allowed)["clients"][0];
    // Stops here on an empty list, because indexing past the end of a const json array is
    // undefined.
    ASSERT_EQ(client["messages"].size(), 1u) << client;
    EXPECT_EQ(client["messages"][0]["type"], "text") << client;
    EXPECT_EQ(client["messages"][0]["match"], 0) << client;
}

}  // namespace
