#pragma once
// WebSocket result streaming: the latest JPEG picture on protocol "mjpeg" (binary messages) and
// the latest detection text on protocol "json" (text messages), re-sent to every client about
// 30 times a second by a service thread of its own. Optionally the same port answers a plain
// HTTP GET "/" with a page (the browser viewer) and GET on other paths with the text of a
// route (setRoute: /api/stats, /metrics, /healthz); every other HTTP request gets 404. An
// observer (setObserver) hears of each client's connection, sends, dropped payloads and close.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "stream/stream_observer.h"

struct lws;
struct lws_context;

// What a route answers: an HTTP status and the body.
struct HttpReply {
    int status = 200;
    std::string body;
};

class WSServer {
public:
    using RouteHandler = std::function<HttpReply()>;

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
    // The same, with the CLOCK_MONOTONIC nanoseconds at which the picture's camera frame was
    // captured; the observer hears it with each send of this picture (capture -> sent latency).
    void setFrame(const std::vector<unsigned char>& jpeg, std::int64_t capture_ns);
    void setJSON(const std::string& json);
    // The page answered to HTTP GET "/"; empty (the default) answers 404 to a GET of "/".
    void setPage(const std::string& html);
    // Answers HTTP GET `path` (exactly; the query string is ignored; not "/") with the reply of
    // `handler` as `content_type`, any origin allowed to read it. The handler runs on the
    // service thread, once per request, under a lock that setRoute also takes: it must not call
    // setRoute. Any thread, before or after start; a second call for a path replaces the first.
    void setRoute(const std::string& path, const std::string& content_type, RouteHandler handler);
    // Who hears of the WebSocket clients (StreamObserver, on the service thread); null: nobody.
    // Set it before start() and keep it alive until stop().
    void setObserver(StreamObserver* observer);

    // Body of the service thread: service the sockets, ask for a writable callback on every
    // connection of both protocols, pause 33 ms; until stop().
    void loop();
    // Called from the protocol callbacks on the service thread.
    void onWritableMjpeg(lws* wsi);
    void onWritableJSON(lws* wsi);
    // Answers one HTTP request for `path`; returns the callback result for libwebsockets.
    int onHttp(lws* wsi, const char* path);
    // A WebSocket connection of `protocol` opened / closed (service thread).
    void onOpen(lws* wsi, StreamProtocol protocol);
    void onClose(lws* wsi);

private:
    struct Route {
        std::string content_type;
        RouteHandler handler;
    };
    // What the observer knows a connection by, and the last payload it was sent.
    struct Client {
        std::uint64_t token = 0;
        std::uint64_t last_sent = 0;  // sequence number; 0: nothing sent yet
    };

    // Sends `payload` as one message of the given lws_write_protocol; nothing when it is empty.
    // True when a message went out. Caller holds data_mutex.
    bool sendLocked(lws* wsi, const unsigned char* payload, size_t size, int write_mode);
    // Tells the observer of one send of payload number `sequence` (and of the payloads this
    // client missed before it). Caller holds data_mutex.
    void reportSendLocked(lws* wsi, StreamProtocol protocol, std::uint64_t sequence, size_t size,
                          std::int64_t capture_ns);

    lws_context* context = nullptr;  // written by start/stop (main thread) while no service runs
    std::thread service_thread;      // started by start, joined by stop
    std::atomic<bool> running{false};
    std::mutex data_mutex;                    // guards latest_frame, latest_json and page
    std::vector<unsigned char> latest_frame;  // data_mutex
    std::string latest_json;                  // data_mutex
    std::string page;                         // data_mutex
    // Reused send buffer with LWS_PRE bytes of headroom; used only under data_mutex.
    std::vector<unsigned char> send_buffer;
    // Numbers of the current payloads (counting from 1 per setFrame / setJSON) and the current
    // picture's capture time; data_mutex.
    std::uint64_t frame_sequence = 0, json_sequence = 0;
    std::int64_t frame_capture_ns = 0;

    std::mutex routes_mutex;  // guards routes, held while a handler runs
    std::map<std::string, Route, std::less<>> routes;

    std::atomic<StreamObserver*> observer{nullptr};
    std::unordered_map<lws*, Client> clients;  // service thread only; while an observer is set
};
