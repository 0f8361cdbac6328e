// Test helper: visicam_stream_server as a child process on a private port of 127.0.0.1, stopped
// when the helper goes; it can be killed and started again on the same port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace netcam_test {

class StreamServer {
public:
    // Starts `visicam_stream_server MODE OPTIONS...` on any free port and waits until it listens.
    // Throws std::runtime_error when it does not come up.
    StreamServer(std::string mode, std::vector<std::string> options = {});
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    int port() const { return port_; }
    // rtsp://127.0.0.1:PORT/scene, http://127.0.0.1:PORT/scene.mjpg or http://127.0.0.1:PORT/ by mode.
    std::string url() const;
    // Like url(), with user and password in it.
    std::string url_with_credentials(const std::string& user, const std::string& password) const;

    // SIGKILL, as a crash or a power cut would end it.
    void kill();
    // Starts it again on the same port.
    void restart();

private:
    void launch(int port);  // throws when no attempt comes up
    bool launch_once(int port);

    const std::string mode_;
    const std::vector<std::string> options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on (at the time of asking).
int closed_port();

}  // namespace netcam_test
