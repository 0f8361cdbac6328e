// Who may reach app_visicam's port and how much they may take, on the simulated board: the
// settings that refuse a start, the descriptor limit, logins, TLS and the SIGHUP reload.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using nlohmann::json;

// Fixture for running app_visicam with its own work directory and port in each test. start() lays
// a test's settings over the shared base and returns once the ready line is awaited, and stop()
// ends the run and checks for a clean exit.
class StreamAccess : public ::testing::Test {
protected:
    void SetUp() override { dir.add_reference_model(); }
    // Starts app_visicam with `extra` settings and waits for its ready line.
    std::unique_ptr<ProgramRun> start(const std::map<std::string, std::string>& extra) {
        // Works on a copy, so one start's settings never leak into base. A key present in both
        // takes the value from `extra`.
        auto environment = base;
        for (const auto& [key, value] : extra) environment[key] = value;
        auto app = std::make_unique<ProgramRun>("app_visicam", dir, std::vector<std::string>{}, environment);
        // EXPECT, because gtest's ASSERT macros need a function returning void. A failed start
        // therefore still returns the process, and callers check HasFailure() before going on.
        EXPECT_TRUE(app->wait_for_out("WebSocket ready: ws://<board_ip>:" + std::to_string(port))) << app->err();
        return app;
    }
    void stop(ProgramRun& app) {
        app.type("\n");
        EXPECT_EQ(app.wait_exit(), 0) << app.err();
    }

    WorkDir dir;
    const int port = stream_test::free_port();
    // Its initialiser reads dir and port, and members are initialised in declaration order, so it
    // must stay below both.
    std::map<std::string, std::string> base{{"TESSEL_SOCKET", dir.file("no-daemon.sock")},
                                            {"YOLOX_WS_PORT", std::to_string(port)}};
};

// ---- settings that refuse the start ----

struct RefusalCase {
    // Becomes the last part of the gtest name, so it must be unique in the list and hold only
    // letters, digits or underscores.
    const char* name;
    std::map<std::string, std::string> environment;
    const char* reason;  // after "Failed to start WebSocket server on port N: "
};

class RefusedStart : public StreamAccess, public ::testing::WithParamInterface<RefusalCase> {};

// No newline is typed here, unlike in stop(): the program has to end by itself. The error must
// appear exactly once as a whole line, with no ready line, and the normal closing line must still
// be the last output.
TEST_P(RefusedStart, EndsWithStatusOneAndSaysWhy) {
    auto environment = base;
    for (const auto& [key, value] : GetParam().environment) environment[key] = value;
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_EQ(app.wait_exit(), 1) << app.err();
    const std::string expected =
        "[ERROR] Failed to start WebSocket server on port " + std::to_string(port) + ": " + GetParam().reason + "\n";
    EXPECT_EQ(stream_test::occurrences(app.err(), expected), 1) << app.err();
    EXPECT_EQ(app.out().find("WebSocket ready"), std::string::npos);
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
}

// The reasons also pin the order of the checks. A certificate without a key is reported as a
// missing setting even though its file does not exist either, and when both files are absent the
// certificate is the one named.
INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedStart,
    ::testing::Values(RefusalCase{"NoClients",
                                  {{"VISICAM_MAX_CLIENTS", "0"}},
                                  "VISICAM_MAX_CLIENTS: '0' is not a whole number from 1 to 65536"},
                      RefusalCase{"ClientsNotANumber",
                                  {{"VISICAM_MAX_CLIENTS", "many"}},
                                  "VISICAM_MAX_CLIENTS: 'many' is not a whole number from 1 to 65536"},
                      RefusalCase{"UnreadableLogins",
                                  {{"VISICAM_HTPASSWD", "/nonexistent/visicam-users"}},
                                  "/nonexistent/visicam-users: cannot be read"},
                      RefusalCase{"CertificateWithoutKey",
                                  {{"VISICAM_TLS_CERT", "/nonexistent/cert.pem"}},
                                  "VISICAM_TLS_CERT is set without VISICAM_TLS_KEY"},
                      RefusalCase{
                          "UnreadableCertificate",
                          {{"VISICAM_TLS_CERT", "/nonexistent/cert.pem"}, {"VISICAM_TLS_KEY", "/nonexistent/key.pem"}},
                          "/nonexistent/cert.pem: cannot be read"},
                      RefusalCase{"OriginWithPath",
                                  {{"VISICAM_ALLOWED_ORIGINS", "https://ops.example/viewer"}},
                                  "VISICAM_ALLOWED_ORIGINS: 'https://ops.example/viewer' is not an origin "
                                  "(scheme://host[:port] with http or https), null or *"},
                      RefusalCase{"BindToAName",
                                  {{"VISICAM_BIND", "localhost"}},
                                  "VISICAM_BIND: 'localhost' is not an IPv4 or IPv6 address"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- out of descriptors ----

int open_descriptors(pid_t pid) {
    int n = 0;
    // Each entry of the directory is one open descriptor of that process. If it cannot be opened,
    // n stays 0 and the result is -2.
    if (DIR* const fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(fds) != nullptr) ++n;
        closedir(fds);
    }
    return n - 2;  // "." and ".."
}

TEST_F(StreamAccess, RunningOutOfDescriptorsIsOneLineAndViewersAreServedOnceTheyAreBack) {
    // A client limit far above the ten connections below, so that descriptors run out and not the
    // allowed clients.
    auto app = start({{"VISICAM_MAX_CLIENTS", "500"}});
    ASSERT_FALSE(HasFailure());
    // Room for two more descriptors only: the third connection cannot be accepted.
    const std::string limit = std::to_string(open_descriptors(app->pid()) + 2);
    const std::string process = std::to_string(app->pid());
    // The trailing colon changes the soft limit only, which leaves the hard limit high enough to
    // raise it again later. With descriptors 0 to 39 open, for example, the limit becomes 42 and
    // only 40 and 41 are left.
    ASSERT_EQ(std::system(("prlimit --pid " + process + " --nofile=" + limit + ":").c_str()), 0);
    {
        // Owning the connections here keeps them all open during the wait. The end of the block
        // closes them before the limit is raised.
        std::vector<std::unique_ptr<stream_test::RawConnection>> waiting;
        for (int i = 0; i < 10; ++i) waiting.push_back(std::make_unique<stream_test::RawConnection>(port));
        // Many service cycles of failed accepts.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // However many accepts fail in those two seconds, the log may grow by one line only.
        EXPECT_EQ(stream_test::occurrences(app->err(), "accept: errno 24"), 1) << app->err();
    }
    ASSERT_EQ(std::system(("prlimit --pid " + process + " --nofile=4096:").c_str()), 0);
    EXPECT_TRUE(app->wait_for_err("[libwebsockets] accepting connections again\n")) << app->err();
    // The recovery line alone is not enough: a new viewer must really receive pictures.
    const json clients = json::parse(stream_client_report(port, 2.0, 1));
    EXPECT_FALSE(clients[1]["pictures"].empty()) << clients;
    stop(*app);
}

// ---- TLS ----

// A certificate authority and server certificates it signed, made with openssl in `dir`.
class TestCertificates {
public:
    explicit TestCertificates(const WorkDir& dir) : dir(dir) {
        // With -x509 the authority signs itself, and -nodes leaves its key unencrypted so that
        // openssl never stops to ask for a passphrase.
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=visicam-test-ca -keyout " + file("ca.key") +
            " -out " + file("ca.pem"));
    }
    // Writes a certificate for 127.0.0.1 with common name `name` to NAME.pem / NAME.key.
    void issue(const std::string& name) const {
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -addext subjectAltName=IP:127.0.0.1 -keyout " +
            file(name + ".key") + " -out " + file(name + ".csr"));
        // Signing drops the extensions of a request unless told to copy them, and without
        // -copy_extensions the certificate would lose its IP address.
        run("openssl x509 -req -days 2 -copy_extensions copyall -in " + file(name + ".csr") + " -CA " + file("ca.pem") +
            " -CAkey " + file("ca.key") + " -CAcreateserial -out " + file(name + ".pem"));
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    // The subject of the certificate the server on `port` presents, as openssl s_client shows it,
    // and whether it verified against the authority.
    std::string served_subject(int port) const {
        // Empty input makes s_client quit after the handshake instead of waiting for something to
        // send.
        const std::string shown = run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                              " -CAfile " + file("ca.pem") + " < /dev/null 2>&1");
        // Returning the whole output makes the caller's comparison fail with openssl's own
        // explanation in the message.
        if (shown.find("Verify return code: 0 (ok)") == std::string::npos) return "not verified:\n" + shown;
        const size_t at = shown.find("subject=");
        return at == std::string::npos ? shown : shown.substr(at, shown.find('\n', at) - at);
    }

private:
    // ASSERT cannot be used in a constructor, hence this void helper. A failure leaves only run(),
    // so the caller still goes on to its next command.
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " > /dev/null 2>&1").c_str()), 0) << command;
    }
    // Held by reference: the work directory must outlive this object.
    const WorkDir& dir;
};

TEST_F(StreamAccess, ServesWssAndHttpsAndTakesARenewedCertificateOnSighup) {
    const TestCertificates certificates(dir);
    certificates.issue("first");
    certificates.issue("second");
    // The program is given the fixed paths cert.pem and key.pem, and a renewal overwrites those
    // files while it runs.
    run_command("cp " + certificates.file("first.pem") + " " + certificates.file("cert.pem") + " && cp " +
                certificates.file("first.key") + " " + certificates.file("key.pem"));
    auto app =
        start({{"VISICAM_TLS_CERT", certificates.file("cert.pem")}, {"VISICAM_TLS_KEY", certificates.file("key.pem")}});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(certificates.served_subject(port), "subject=CN = first");

    stream_test::ConnectionOptions tls;
    tls.tls_ca = certificates.file("ca.pem");
    EXPECT_EQ(stream_test::probe_http(port, "GET", "/api/stats", tls)["status"], 200);

    // A viewer over WSS stays connected while the certificate is renewed.
    stream_test::ProbeOptions viewer;
    viewer.tls_ca = tls.tls_ca;
    // More messages than six seconds can bring, so that the time ends the watch and not the count.
    viewer.messages = 1'000'000;
    viewer.seconds = 6;
    viewer.ready_file = dir.file("viewer.ready");
    // Runs on its own thread while the test swaps certificates. The lambda refers to `viewer`,
    // which must stay alive and unchanged until get() returns.
    auto watching = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, "mjpeg", viewer); });
    // Without this wait the viewer might connect only after the reload, and its survival would
    // prove nothing.
    ASSERT_TRUE(wait_for_file(viewer.ready_file));

    run_command("cp " + certificates.file("second.pem") + " " + certificates.file("cert.pem") + " && cp " +
                certificates.file("second.key") + " " + certificates.file("key.pem"));
    app->signal(SIGHUP);
    // The signal is handled asynchronously, so the log line has to arrive before the served
    // certificate is looked at.
    EXPECT_TRUE(app->wait_for_err("[INFO] TLS certificate reloaded: CN = second\n")) << app->err();
    EXPECT_EQ(certificates.served_subject(port), "subject=CN = second");

    // A broken renewal: the key no longer matches. One line; the second certificate stays.
    run_command("cp " + certificates.file("first.key") + " " + certificates.file("key.pem"));
    app->signal(SIGHUP);
    const std::string refused =
        "[ERROR] TLS files not reloaded, the previous certificate stays: " + certificates.file("key.pem") +
        ": not the private key of the certificate in " + certificates.file("cert.pem") + "\n";
    EXPECT_TRUE(app->wait_for_err(refused)) << app->err();
    EXPECT_EQ(stream_test::occurrences(app->err(), "TLS files not reloaded"), 1);
    EXPECT_EQ(certificates.served_subject(port), "subject=CN = second");

    // Blocks until the viewer has finished, so its result covers both the accepted and the refused
    // reload.
    const json watched = watching.get();
    const json& client = watched["clients"][0];
    EXPECT_TRUE(client["error"].is_null()) << client["error"];
    EXPECT_GE(client["messages"].size(), 30u) << "the viewer lost its connection during the reloads";
    // Two signals were sent, and the refused reload is announced just like the successful one.
    EXPECT_EQ(stream_test::occurrences(app->out(), "SIGHUP received.\n"), 2);
    EXPECT_EQ(stream_test::occurrences(app->out(), "[STREAM] reloading the TLS and login files\n"), 2);
    stop(*app);
}

}  // namespace
}  // namespace app_test
