// visicam_stream_server MODE [--port N] [--size WxH] [--fps N] [--stall-after N]
// A stream source for the network camera's tests and benchmarks, on 127.0.0.1 only:
//   rtsp   rtsp://127.0.0.1:PORT/scene       the simulated scene as H.264
//   mjpeg  http://127.0.0.1:PORT/scene.mjpg  the simulated scene as MJPEG
//   text   http://127.0.0.1:PORT/...         a plain text answer, not a video
// --port 0 (the default) takes any free port. Prints "ready PORT" once it listens, then serves
// until SIGTERM or SIGINT, or until the program that started it ends.
#include <gst/gst.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/stream_server/http_scene.h"
#include "tools/stream_server/rtsp_scene.h"

namespace {

gboolean quit(void* loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int usage() {
    std::fprintf(stderr,
                 "usage: visicam_stream_server rtsp|mjpeg|text [--port N] [--size WxH] [--fps N] "
                 "[--stall-after N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A test that dies does not leave its server behind.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 1;
    gst_init(nullptr, nullptr);
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    stream_server::FeedSettings feed;
    int port = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--port") {
            port = std::atoi(value);
        } else if (option == "--fps") {
            feed.fps = std::max(1, std::atoi(value));
        } else if (option == "--stall-after") {
            feed.stall_after = std::strtoull(value, nullptr, 10);
        } else if (option == "--size") {
            if (std::sscanf(value, "%dx%d", &feed.width, &feed.height) != 2 || feed.width < 2 || feed.height < 2)
                return usage();
        } else {
            return usage();
        }
    }

    int bound = -1;
    if (mode == "rtsp")
        bound = stream_server::serve_rtsp(port, feed);
    else if (mode == "mjpeg")
        bound = stream_server::serve_http(port, stream_server::HttpContent::mjpeg, feed);
    else if (mode == "text")
        bound = stream_server::serve_http(port, stream_server::HttpContent::text, feed);
    else
        return usage();
    if (bound < 0) {
        std::fprintf(stderr, "visicam_stream_server: cannot listen on port %d\n", port);
        return 1;
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    std::printf("ready %d\n", bound);
    std::fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
