#pragma once
// The annotated pictures as H.264 over RTSP (rtsp://<host>:<port>/<path>, or rtsps:// with a
// certificate), served by GStreamer's RTSP server on a GLib main loop thread of its own.
//
// Every client watches one shared media: one encoder, built when the first client plays and torn
// down when the last one leaves, so nothing is encoded, and no picture copied, while nobody
// watches. The encoder takes the newest picture whenever it is ready for one (PictureFeed); while
// the camera stalls the last picture is repeated five times a second (a black one if there is
// none yet), so clients stay connected and new ones can start.
// Clients that go away, join or leave change nothing for the others; a client beyond the bound
// is closed as it arrives, with one line when refusing starts and one when it ends.
//
// Threads: start, stop and the destructor on one thread (main); offer on the image thread;
// the server's loop and a keeper (stalled camera) on threads of their own;
// figures on any thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtsp/picture_feed.h"
#include "rtsp/rtsp_settings.h"

struct _GMainContext;
struct _GMainLoop;
struct _GstRTSPServer;
struct _GstRTSPAuth;

struct RtspFigures {
    std::size_t clients = 0;           // RTSP connections open now
    std::uint64_t pictures_sent = 0;   // new pictures handed to the encoder
    std::uint64_t skipped = 0;         // pictures replaced by a newer one before the encoder took them
    std::uint64_t encoder_frames = 0;  // frames the encoder produced (repeats while stalled included)
};

class RtspServer {
public:
    // Pictures of `width` x `height` (even numbers).
    RtspServer(int width, int height);
    ~RtspServer();  // stops first
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // Listens as `settings` say and starts the server's thread. False, with a one-line `problem`,
    // when GStreamer, the certificate, the htpasswd file or the port cannot be used.
    bool start(const RtspSettings& settings, std::string* problem);
    // Closes every client, tears the media down and ends the thread (waits for it). Nothing when
    // not running.
    void stop();

    // Any thread, while running: reread the htpasswd file and the TLS files (new connections get
    // the renewed certificate; open ones stay). Files that cannot be used leave the previous
    // ones in place; either way one line on stderr says so.
    void reload();

    // The stream's address as the start-up line shows it, with `host` for the host.
    std::string address(const std::string& host) const;
    // Image thread: the finished BGRA picture and its frame's capture time (CLOCK_MONOTONIC).
    void offer(const std::uint8_t* bgra, int width, int height, std::size_t stride, std::int64_t capture_ns) {
        feed_.offer(bgra, width, height, stride, capture_ns);
    }
    RtspFigures figures() const;

private:
    struct Callbacks;  // GLib signal and source handlers
    friend struct Callbacks;

    // Body of the keeper thread: PictureFeed::keep_alive a few times a second until stop. Not
    // the server's thread, which waits in a client's request while a new media starts, and the
    // media needs a picture to start.
    void keep_feeding();
    // Ends the server's sources and drops the objects (the thread has ended or never ran).
    void release();

    PictureFeed feed_;
    std::string encoder_;  // the encoder element's name, for the log
    std::string scheme_ = "rtsp";
    std::string path_;
    WSServerOptions access_;
    int port_ = 0;
    int max_clients_ = 0;
    bool refusing_ = false;  // server thread: a client was refused and none has left since
    std::atomic<std::size_t> clients_{0};
    std::atomic<std::uint64_t> encoder_frames_{0};

    _GMainContext* context_ = nullptr;
    _GMainLoop* loop_ = nullptr;
    _GstRTSPServer* server_ = nullptr;
    _GstRTSPAuth* auth_ = nullptr;  // with logins or TLS; referenced until release
    unsigned server_source_ = 0;
    std::thread thread_;
    std::mutex keeper_mutex_;
    std::condition_variable keeper_wake_;
    bool keeping_ = false;  // under keeper_mutex_
    std::thread keeper_;
};
