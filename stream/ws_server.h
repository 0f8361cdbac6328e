#pragma once
// WebSocket result streaming: the latest JPEG picture on protocol "mjpeg" (binary messages) and
// the latest detection text on protocol "json" (text messages), re-sent to every client about
// 30 times a second by a service thread of its own. Optionally the same port answers a plain
// HTTP GET "/" with a page (the browser viewer); every other HTTP request gets 404.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lws;
struct lws_context;

class WSServer {
public:
    WSServer() = default;
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;
    // A server still running is stopped first, so its thread never outlives the object.
    ~WSServer();

    // Listens on `port` (1..65535, all interfaces, no TLS) and starts the service thread.
    // Already running: true, nothing else happens. False when the port is out of range, when
    // another server of this process is running (the protocol callbacks reach one instance), or
    // when libwebsockets cannot create its context (for example the port is taken).
    bool start(int port);
    // Ends the service thread (waits for it) and closes every connection. Nothing when stopped.
    void stop();

    // Replace the payload that every client of its protocol receives from the next cycle on.
    void setFrame(const std::vector<unsigned char>& jpeg);
    void setJSON(const std::string& json);
    // The page answered to HTTP GET "/"; empty (the default) answers 404 to every HTTP request.
    void setPage(const std::string& html);

    // Body of the service thread: service the sockets, ask for a writable callback on every
    // connection of both protocols, pause 33 ms; until stop().
    void loop();
    // Called from the protocol callbacks on the service thread.
    void onWritableMjpeg(lws* wsi);
    void onWritableJSON(lws* wsi);
    // Answers one HTTP request for `path`; returns the callback result for libwebsockets.
    int onHttp(lws* wsi, const char* path);

private:
    // Sends `payload` as one message of the given lws_write_protocol; nothing when it is empty.
    // Caller holds data_mutex.
    void sendLocked(lws* wsi, const unsigned char* payload, size_t size, int write_mode);

    lws_context* context = nullptr;  // written by start/stop (main thread) while no service runs
    std::thread service_thread;      // started by start, joined by stop
    std::atomic<bool> running{false};
    std::mutex data_mutex;                    // guards latest_frame, latest_json and page
    std::vector<unsigned char> latest_frame;  // data_mutex
    std::string latest_json;                  // data_mutex
    std::string page;                         // data_mutex
    // Reused send buffer with LWS_PRE bytes of headroom; used only under data_mutex.
    std::vector<unsigned char> send_buffer;
};
