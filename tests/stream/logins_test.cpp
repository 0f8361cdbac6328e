// Logins on the streaming port: the htpasswd file, the lock-out of guessing addresses, and what
// each kind of request gets with each kind of credentials (real server, real clients).
#include <libwebsockets.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stream/htpasswd.h"
#include "stream/logins.h"
#include "stream/ws_server.h"
#include "tests/stream/stream_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The space is deliberate: it has to survive the shell quoting, the hash and the Basic header.
const std::string kPassword = "correct horse";

// One htpasswd line for `user` made by the tools an administrator uses: "bcrypt" (htpasswd -B),
// "sha512" (openssl passwd -6) or "sha256" (openssl passwd -5).
std::string hashed_line(const std::string& user, const std::string& password, const std::string& kind) {
    if (kind == "bcrypt") {
        // The options print the line instead of writing a file (-n), take the password from the
        // command line (-b) and select bcrypt (-B). User and password stand in single quotes, so
        // neither may contain one.
        std::string line = stream_test::run_capture("htpasswd -nbB '" + user + "' '" + password + "'");
        // Keeps the first line, since the tool's output ends in line breaks.
        return line.substr(0, line.find('\n'));
    }
    // Any kind other than "bcrypt" and "sha256" ends up as SHA-512.
    const std::string option = kind == "sha256" ? "-5" : "-6";
    std::string hash = stream_test::run_capture("openssl passwd " + option + " '" + password + "'");
    // openssl prints the bare hash, so the user name is put in front here.
    return user + ":" + hash.substr(0, hash.find('\n'));
}

// Builds the value of an Authorization header: the pair joined by a colon, in base64, after the
// word Basic.
std::string basic(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    // Base64 turns 3 bytes into 4 and the encoder adds a terminating zero, so twice the size plus
    // 4 is enough: 17 bytes need 25 and get 38.
    std::string encoded(pair.size() * 2 + 4, '\0');
    const int size = lws_b64_encode_string(pair.data(), static_cast<int>(pair.size()), encoded.data(),
                                           static_cast<int>(encoded.size()));
    // Cuts the string to the encoded length; the zeros behind it would otherwise go into the
    // header.
    encoded.resize(static_cast<size_t>(size));
    return "Basic " + encoded;
}

// ---- the file ----

TEST(Htpasswd, AcceptsBcryptAndShaCryptAndChecksEachPassword) {
    // Mixes what real files contain: a blank line, a Windows line end and a hash kind that is not
    // supported. The \r must not become part of bob's hash, or his password would fail below.
    const std::string text = hashed_line("ann", kPassword, "bcrypt") + "\n\n" + hashed_line("bob", "other", "sha512") +
                             "\r\n" + "old:$apr1$abcdefgh$0123456789abcdefghijkl\n" +
                             hashed_line("dan", "third", "sha256") + "\n";
    std::string problem;
    std::vector<std::string> refused;
    const auto users = Htpasswd::parse(text, &problem, &refused);
    ASSERT_TRUE(users) << problem;
    EXPECT_EQ(users->size(), 3u);
    EXPECT_EQ(refused, std::vector<std::string>{"line 4: hash kind not accepted (use bcrypt, htpasswd -B, or "
                                                "SHA-512-crypt, htpasswd -5); that user cannot log in"});
    EXPECT_TRUE(users->verify("ann", kPassword));
    EXPECT_TRUE(users->verify("bob", "other"));
    EXPECT_FALSE(users->verify("ann", "other"));
    EXPECT_FALSE(users->verify("bob", kPassword));
    EXPECT_TRUE(users->verify("dan", "third"));
    EXPECT_FALSE(users->verify("dan", "other"));
    EXPECT_FALSE(users->verify("ann", kPassword + "x"));
    // A check that treats the password as a C string would stop at the added zero byte and accept
    // it.
    EXPECT_FALSE(users->verify("ann", std::string(kPassword) + '\0'));
    EXPECT_FALSE(users->verify("carl", kPassword));
    // A user whose line was refused is as unknown as one who was not in the file.
    EXPECT_FALSE(users->verify("old", "anything"));
    EXPECT_FALSE(users->verify("", ""));
}

struct FileCase {
    const char* name;
    const char* text;
    const char* problem;
};

class HtpasswdRefused : public ::testing::TestWithParam<FileCase> {};

// Passes no list for refused lines, so that argument is optional. The message has to match
// exactly, line number included.
TEST_P(HtpasswdRefused, SaysWhichLineIsWrong) {
    std::string problem;
    EXPECT_FALSE(Htpasswd::parse(GetParam().text, &problem, nullptr));
    EXPECT_EQ(problem, GetParam().problem);
}

// Lines with a broken structure refuse the whole file, and the blank first line of NoUser counts.
// Hash kinds that are not accepted are passed over one by one, but a file with no usable user left
// is refused too.
INSTANTIATE_TEST_SUITE_P(Files, HtpasswdRefused,
                         ::testing::Values(FileCase{"Empty", "", "no user with a bcrypt or SHA-crypt password hash"},
                                           FileCase{"NoColon", "ann:$6$salt$hash\nbob\n",
                                                    "line 2: no ':' between user and password hash"},
                                           FileCase{"NoUser", "\n:$6$salt$hash\n", "line 2: no user name"},
                                           FileCase{"NoHash", "ann:\n", "line 1: no password hash"},
                                           FileCase{"OnlyOtherKinds", "a:{SHA}abc\nb:plain\n",
                                                    "no user with a bcrypt or SHA-crypt password hash"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Htpasswd, AnUnreadableFileNamesThePath) {
    std::string problem;
    EXPECT_FALSE(Htpasswd::load("/nonexistent/users", &problem, nullptr));
    EXPECT_EQ(problem, "/nonexistent/users: cannot be read");
}

// ---- the lock-out, on a clock of the test's own ----

class LockOut : public ::testing::Test {
protected:
    // check() takes the time as an argument, so the tests move `now` forward and need not wait.
    Logins::Verdict attempt(const std::string& password, const std::string& address = "192.0.2.7") {
        return logins.check(address, basic("ann", password), now);
    }
    Logins logins{*Htpasswd::parse(hashed_line("ann", kPassword, "sha512"), nullptr, nullptr)};
    Logins::Clock::time_point now = Logins::Clock::now();
};

// Failures at 0, 5, 10 and 15 s are plain refusals, and the fifth at 20 s locks. At 50 s the lock
// still holds; at 81 s, 61 s after it began, it is over. The two attempts at 50 s must not have
// prolonged it.
TEST_F(LockOut, FiveFailuresWithinAMinuteLockTheAddressOutForAMinute) {
    testing::internal::CaptureStderr();
    for (int i = 1; i < Logins::kFailuresBeforeLockOut; ++i) {
        EXPECT_EQ(attempt("guess" + std::to_string(i)), Logins::Verdict::unauthorized) << i;
        now += 5s;
    }
    EXPECT_EQ(attempt("guess5"), Logins::Verdict::locked_out);
    now += 30s;
    EXPECT_EQ(attempt(kPassword), Logins::Verdict::locked_out);  // even the right password
    EXPECT_EQ(logins.check("192.0.2.7", "", now), Logins::Verdict::locked_out);
    EXPECT_EQ(attempt(kPassword, "192.0.2.8"), Logins::Verdict::allowed);  // other addresses are not
    now += 31s;
    EXPECT_EQ(attempt(kPassword), Logins::Verdict::allowed);
    const std::string log = testing::internal::GetCapturedStderr();
    // One line for the whole lock-out: neither the single failures nor the attempts during the
    // lock are logged. The 5 is written out, so this text changes with kFailuresBeforeLockOut.
    EXPECT_EQ(log, "[WARN] 192.0.2.7 locked out for 60 s after 5 failed logins\n");
}

// At steps of 15 s the fifth failure comes 60 s after the first, which must no longer count by
// then. So at most four count at a time, however long the guessing goes on.
TEST_F(LockOut, FailuresSpreadOverMoreThanAMinuteDoNotLock) {
    for (int i = 0; i < 3 * Logins::kFailuresBeforeLockOut; ++i) {
        EXPECT_EQ(attempt("guess"), Logins::Verdict::unauthorized) << i;
        now += 15s;
    }
    EXPECT_EQ(attempt(kPassword), Logins::Verdict::allowed);
}

TEST_F(LockOut, RequestsWithoutCredentialsAndMalformedOnesAreCountedRight) {
    // A browser's first request carries no credentials: asked for them, not counted.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(logins.check("192.0.2.7", "", now), Logins::Verdict::unauthorized);
    EXPECT_EQ(attempt(kPassword), Logins::Verdict::allowed);
    // Credentials that are not Basic, not base64, or without a colon are failed logins.
    for (const char* header : {"Bearer abc", "Basic !!!", "Basic YW5u", "Basic"}) {
        // Uses another address, so its count starts at zero.
        EXPECT_EQ(logins.check("192.0.2.9", header, now), Logins::Verdict::unauthorized) << header;
    }
    // The fifth failure locks, which proves that each of the four headers above was counted.
    EXPECT_EQ(logins.check("192.0.2.9", "Basic", now), Logins::Verdict::locked_out);
}

// ---- every kind of request with every kind of credentials, on a running server ----

struct AccessCase {
    std::string credentials;  // "none", "wrong", "right" or "locked" (right, after five wrong)
    std::string target;       // "page", "api", "health" or "websocket"
    int status;               // 101 for an accepted WebSocket
};

// Each case gets its own server and file, so a lock-out from one case cannot reach the next,
// although the requests come from the same machine.
class LoginRequired : public ::testing::TestWithParam<AccessCase> {
protected:
    void SetUp() override {
        // Written before start(), which is given the path; the unnamed stream closes the file at
        // the end of the statement.
        std::ofstream(users.path()) << hashed_line("ann", kPassword, "bcrypt") << "\n";
        server.setPage("<p>viewer</p>");
        // Gives an accepted WebSocket client a picture to receive, which status_of() takes as the
        // sign of success.
        server.setFrame({1, 2, 3});
        server.setRoute("/api/stats", "application/json", [] { return HttpReply{200, "{}"}; });
        server.setRoute("/healthz", "text/plain", [] { return HttpReply{200, "ok\n"}; });
        WSServerOptions options;
        options.htpasswd_path = users.path();
        options.open_paths = {"/healthz"};
        ASSERT_TRUE(server.start(port, options));
    }
    // The status of a request for `target` with `header` (none when empty).
    int status_of(const std::string& target, const std::string& header) {
        stream_test::ProbeOptions options;
        if (!header.empty()) options.headers = {"Authorization: " + header};
        if (target == "websocket") {
            options.messages = 1;
            const json client = stream_test::probe_ws(port, "mjpeg", options)["clients"][0];
            // A refused handshake is reported with its HTTP status. Without one, a received
            // message stands for 101, and 0 means that neither happened.
            if (client["status"].is_number()) return client["status"];
            return client["messages"].size() == 1u ? 101 : 0;
        }
        const std::string path = target == "page" ? "/" : target == "api" ? "/api/stats" : "/healthz";
        // Kept for the test, which looks at the headers of the refusal. WebSocket requests leave
        // it untouched.
        last_reply = stream_test::probe_http(port, "GET", path, options);
        return last_reply["status"];
    }

    const stream_test::TempFile users{""};
    const int port = stream_test::free_port();
    WSServer server;
    json last_reply;
};

TEST_P(LoginRequired, AnswersEachRequestAsItsCredentialsDeserve) {
    const AccessCase& c = GetParam();
    const std::string& credentials = c.credentials;
    testing::internal::CaptureStderr();
    if (credentials == "locked") {
        // The guesses contain the right password, so the search of the log below would find it if
        // a failed attempt were written out.
        for (int i = 0; i < Logins::kFailuresBeforeLockOut; ++i) status_of("api", basic("ann", "guess-" + kPassword));
    }
    // "locked" also sends the right password here; the refusal then comes from the lock-out and
    // not from the credentials.
    const std::string header = credentials == "none"    ? ""
                               : credentials == "wrong" ? basic("ann", "not-" + kPassword)
                                                        : basic("ann", kPassword);
    EXPECT_EQ(status_of(c.target, header), c.status);
    const std::string log = testing::internal::GetCapturedStderr();

    // A 401 has to carry the challenge that makes a browser ask for a login.
    if (c.status == 401 && c.target != "websocket") {
        EXPECT_EQ(last_reply["headers"]["www-authenticate"], "Basic realm=\"visicam\", charset=\"UTF-8\"");
    }
    if (credentials == "locked") {
        EXPECT_EQ(stream_test::occurrences(log, "locked out"), 1) << log;
        EXPECT_EQ(stream_test::occurrences(log, "\n"), 1) << log;
        EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
        EXPECT_EQ(log.find("ann"), std::string::npos) << log;
    } else {
        // A single wrong login stays silent in the log, and so do the accepted ones.
        EXPECT_EQ(log, "");
    }
}

// Every pair: /healthz is always open, everything else needs the right credentials.
std::vector<AccessCase> access_cases() {
    const std::map<std::string, int> granted{{"page", 200}, {"api", 200}, {"health", 200}, {"websocket", 101}};
    // By credentials, not by target. "right" is missing because such a case is open, and then the
    // lookup in this map is not evaluated.
    const std::map<std::string, int> refused{{"none", 401}, {"wrong", 401}, {"locked", 429}};
    std::vector<AccessCase> cases;
    for (const char* credentials : {"none", "wrong", "right", "locked"}) {
        for (const char* target : {"page", "api", "health", "websocket"}) {
            // The health path stays open even for an address that is locked out.
            const bool open = std::string(credentials) == "right" || std::string(target) == "health";
            cases.push_back(AccessCase{credentials, target, open ? granted.at(target) : refused.at(credentials)});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CredentialsTimesTargets, LoginRequired, ::testing::ValuesIn(access_cases()),
                         [](const auto& info) { return info.param.credentials + "_" + info.param.target; });

}  // namespace

namespace {

TEST(LoginsReload, ANewFileReplacesTheUsersAndABrokenOneKeepsThem) {
    const stream_test::TempFile users("");
    std::ofstream(users.path()) << hashed_line("ann", kPassword, "sha512") << "\n";
    WSServer server;
    server.setRoute("/api/stats", "application/json", [] { return HttpReply{200, "{}"}; });
    WSServerOptions options;
    options.htpasswd_path = users.path();
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port, options));
    // Both users get the same password, so the answer depends on the user name alone.
    const auto status_for = [&](const std::string& user) {
        stream_test::ConnectionOptions request;
        request.headers = {"Authorization: " + basic(user, kPassword)};
        return stream_test::probe_http(port, "GET", "/api/stats", request)["status"].get<int>();
    };
    EXPECT_EQ(status_for("ann"), 200);

    testing::internal::CaptureStderr();
    std::ofstream(users.path()) << hashed_line("bob", kPassword, "sha512") << "\n";
    // Asks for the reload without waiting for it, which is why the loop below polls until bob is
    // let in.
    server.requestReload();
    // ann's accepted login was remembered: the reload forgets it.
    bool reloaded = false;
    for (int attempt = 0; attempt < 100 && !reloaded; ++attempt) reloaded = status_for("bob") == 200;
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(status_for("ann"), 401);

    // The line has no colon, so parsing fails and the file is refused as a whole.
    std::ofstream(users.path()) << "bob\n";
    server.requestReload();
    // There is no change to poll for, since the expected result is that bob stays; a fixed wait
    // gives the reload time to happen.
    std::this_thread::sleep_for(500ms);  // many service cycles
    EXPECT_EQ(status_for("bob"), 200);
    const std::string log = testing::internal::GetCapturedStderr();
    // Just one success is logged for two requests; the second shows up as the error below, with
    // the path and the faulty line.
    EXPECT_EQ(stream_test::occurrences(log, "[INFO] Logins reloaded: 1 users\n"), 1) << log;
    EXPECT_EQ(
        stream_test::occurrences(log, "[ERROR] Logins not reloaded, the previous users stay: " + users.path().string() +
                                          ": line 1: no ':' between user and password hash\n"),
        1)
        << log;
}

}  // namespace
