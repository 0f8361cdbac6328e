#pragma once
// WebSocket result streaming: the latest JPEG picture on protocol "mjpeg" (binary messages), the
// latest detection text on protocol "json" and the latest tracks text on protocol "tracks" (text
// messages), sent by a service thread of its own as WSServerOptions::send_mode says: re-sent to
// every client about 30 times a second (paced), or each payload once to each client as soon as
// its socket can take it (prompt).
// The same port serves the latest picture to plain HTTP clients whatever the mode:
//  - GET /latest.jpg: the picture as one JPEG (the mjpeg payload's bytes), or scaled with
//    ?height=N (see stream/still_picture.h); 400 for a bad query, 503 before the first picture.
//  - GET /stream.mjpeg: multipart/x-mixed-replace, one part per new picture, each picture once
//    to each client as soon as its socket can take it; a slow client skips to the newest.
// Optionally the same port answers a plain HTTP GET "/" with a page (the browser viewer) and GET
// on other paths with the reply of a route (setRoute: exact paths such as /api/stats, /metrics,
// /healthz; setPrefixRoute: a path and everything below it, such as /api/events/<id>); every
// other HTTP request gets 404. An
// observer (setObserver) hears of each client's connection, sends, dropped payloads and close
// (WebSocket clients, /stream.mjpeg clients, and each /latest.jpg request).
//
// Hostile or broken clients cannot take the program down: a route handler that throws is
// answered 500 (one stderr line per change of its error); at most WSServerOptions::max_clients
// connections are open at once (more are closed as soon as they are accepted); a WebSocket
// client or picture stream client that takes no message for WSServerOptions::idle_limit while
// one is waiting for it is closed; a client's messages are read into a small buffer and thrown
// away. A client holds at most the one message it is being sent: nothing queues up behind it.
//
// Who may use the port is up to WSServerOptions: one listening address, HTTP Basic logins from
// an htpasswd file, TLS (HTTPS and WSS; requestReload rereads the files), and the origins whose
// pages may open WebSockets or read the routes. Refused requests get 401, 403 or 429.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "stream/logins.h"
#include "stream/origin_policy.h"
#include "stream/still_picture.h"
#include "stream/stream_observer.h"

struct lws;
struct lws_context;
struct ssl_ctx_st;

// What a route answers: an HTTP status and the body (any bytes), as the route's content type
// unless the reply names its own.
struct HttpReply {
    HttpReply() = default;
    HttpReply(int status_, std::string body_, std::string content_type_ = {})
        : status(status_), body(std::move(body_)), content_type(std::move(content_type_)) {}

    int status = 200;
    std::string body;
    std::string content_type;  // empty: the route's
};

// One HTTP GET as a prefix route sees it.
struct HttpRequest {
    std::string path;  // as the library decoded it, without the query
    // The query's parameters in order: name and value, percent-decoded by the library.
    std::vector<std::pair<std::string, std::string>> query;
};

// How WebSocket clients are sent the payloads.
enum class SendMode {
    // A service cycle every 33 ms sends every client the current payloads (again, when nothing
    // new came): a steady rate whatever the pipeline does.
    paced,
    // setFrame, setJSON and setTracks wake the service thread, which sends each client each
    // payload once, as soon as its socket can take it; a client that connects is sent the
    // current payloads at once. The thread sleeps while there is nothing to send.
    prompt,
};

// How the server listens and whom it serves. The defaults are a plain server on every interface
// open to anyone; the limits guard the process against clients that would hold its descriptors.
struct WSServerOptions {
    // The local address to listen on, an IPv4 or IPv6 literal (VISICAM_BIND); empty: every
    // interface.
    std::string bind_address;
    // Connections open at once, HTTP and WebSocket together (VISICAM_MAX_CLIENTS); one more is
    // closed right after it is accepted, without a log line. At least 1.
    int max_clients = 64;
    // A WebSocket client that has taken no message for this long while its protocol has a
    // payload (its socket never became writable again) is closed.
    std::chrono::seconds idle_limit{10};
    // An Apache htpasswd file (VISICAM_HTPASSWD; see Htpasswd for the hashes it may hold). When
    // set, every HTTP path but `open_paths` and every WebSocket upgrade need HTTP Basic
    // credentials of a user in it: 401 with a Basic challenge without them, 429 for an address
    // locked out after failed logins (see Logins). Empty: no logins.
    std::string htpasswd_path;
    // HTTP paths answered without credentials (the program's health check).
    std::vector<std::string> open_paths;
    // PEM certificate (with its chain) and private key (VISICAM_TLS_CERT, VISICAM_TLS_KEY): when
    // both are set, the port speaks HTTPS and WSS only; checked to belong together at start.
    std::string tls_certificate_path;
    std::string tls_key_path;
    // Pages of other origins that may use the port from a browser (VISICAM_ALLOWED_ORIGINS; see
    // OriginPolicy): WebSocket upgrades from elsewhere are refused with 403, and routes answer
    // CORS headers for listed origins only.
    OriginPolicy origins;
    // VISICAM_SEND: paced or prompt (see SendMode).
    SendMode send_mode = SendMode::paced;
};

class WSServer {
public:
    using RouteHandler = std::function<HttpReply()>;
    using RequestHandler = std::function<HttpReply(const HttpRequest&)>;

    WSServer() = default;
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;
    // A server still running is stopped first, so its thread never outlives the object.
    ~WSServer();

    // Listens on `port` (1..65535) as `options` say and starts the service thread.
    // Already running: true, nothing else happens. False when the port is out of range, when
    // another server of this process is running (the protocol callbacks reach one instance), or
    // when libwebsockets cannot create its context (for example the port is taken); then
    // `problem`, when given, receives a one-line reason when there is more to say than that.
    bool start(int port, const WSServerOptions& options = {}, std::string* problem = nullptr);
    // Ends the service thread (waits for it) and closes every connection. Nothing when stopped.
    void stop();
    // Any thread: reread the TLS files and the htpasswd file (a renewed certificate, changed
    // users) on the service thread within a cycle. Connections that are open stay. Files that
    // cannot be used leave the previous ones in place; either way one line on stderr says so.
    void requestReload();

    // Replace the payload that every client of its protocol receives from the next cycle on
    // (paced) or at once (prompt). A new picture wakes the service thread in either mode, for
    // the picture stream's clients.
    void setFrame(const std::vector<unsigned char>& jpeg);
    // The same, with the CLOCK_MONOTONIC nanoseconds at which the picture's camera frame was
    // captured; the observer hears it with each send of this picture (capture -> sent latency).
    void setFrame(const std::vector<unsigned char>& jpeg, std::int64_t capture_ns);
    void setJSON(const std::string& json);
    // The text every client of protocol "tracks" receives from the next cycle on.
    void setTracks(const std::string& json);
    // The page answered to HTTP GET "/"; empty (the default) answers 404 to a GET of "/".
    void setPage(const std::string& html);
    // Answers HTTP GET `path` (exactly; the query string is ignored; not "/") with the reply of
    // `handler` as `content_type`, readable by pages of the origins the options list. The
    // handler runs on the service thread, once per request, under a lock that setRoute also
    // takes: it must not call setRoute. A handler that throws is answered 500 with a short body, and stderr gets one
    // line naming the path and the error whenever that error differs from the path's last one.
    // Any thread, before or after start; a second call for a path replaces the first.
    void setRoute(const std::string& path, const std::string& content_type, RouteHandler handler);
    // Answers HTTP GET of `prefix` itself and of every path below it (`prefix` + "/..."; not "/")
    // with the reply of `handler`, which sees the path and the query. An exact route of setRoute
    // wins over a prefix; of two prefixes the longer. Otherwise as setRoute: the same access
    // control (logins, CORS), the same lock, the same handling of a handler that throws.
    void setPrefixRoute(const std::string& prefix, const std::string& content_type, RequestHandler handler);
    // Who hears of the WebSocket clients (StreamObserver, on the service thread); null: nobody.
    // Set it before start() and keep it alive until stop().
    void setObserver(StreamObserver* observer);

    // Body of the service thread until stop(): service the sockets, blocking until a socket, a
    // new payload or a timer needs the thread. Paced: a timer asks for a writable callback on
    // every connection of the three protocols every 33 ms. Prompt: a new payload asks for one on
    // the connections of its protocol. Either way a new picture asks for one on the picture
    // stream's connections.
    void loop();
    // Called from the protocol callbacks on the service thread.
    void onWritableMjpeg(lws* wsi);
    void onWritableJSON(lws* wsi);
    void onWritableTracks(lws* wsi);
    // A plain HTTP connection may take more; returns the callback result for libwebsockets.
    int onHttpWritable(lws* wsi);
    // Answers one HTTP request for `path`; returns the callback result for libwebsockets.
    int onHttp(lws* wsi, const char* path);
    // A WebSocket upgrade request: 0 lets it proceed, otherwise the refusal's callback result.
    int onUpgrade(lws* wsi);
    // The library made the TLS context of the listening port (during start).
    void onTlsContext(ssl_ctx_st* context);
    // A WebSocket connection of `protocol` opened / closed (service thread).
    void onOpen(lws* wsi, StreamProtocol protocol);
    void onClose(lws* wsi);
    // Any connection, HTTP or WebSocket: accepted by the kernel (false: close it at once),
    // created, destroyed (service thread).
    bool onAccept();
    void onConnectionCreated(lws* wsi);
    void onConnectionDestroyed(lws* wsi);

private:
    struct Route {
        std::string content_type;
        RequestHandler handler;
    };
    // A WebSocket client or a picture stream client: its output, what the observer knows it
    // by, and the last payload it was sent.
    struct Client {
        StreamProtocol protocol = StreamProtocol::mjpeg;
        std::optional<std::uint64_t> token;  // the observer's name for it; none without observer
        std::uint64_t last_sent = 0;         // sequence number; 0: nothing sent yet
        bool sending = false;                // a message is out; the next writable says it left
    };
    // One payload as a writable callback sends it; caller holds data_mutex.
    struct Payload {
        const unsigned char* data = nullptr;
        size_t size = 0;
        std::uint64_t sequence = 0;  // 0: none yet
        std::int64_t capture_ns = 0;
    };

    // The current payload of `protocol` (a picture stream client takes the picture).
    Payload payloadLocked(StreamProtocol protocol) const;
    // A WebSocket client's writable callback for `protocol`.
    void onWritable(lws* wsi, StreamProtocol protocol);
    // Sends `client` the payload once, if it has not had it: a WebSocket message, or a part of
    // the picture stream. Afterwards waits for the socket to take it (the next writable
    // callback) before the next one; while a client is up to date its idle clock stops. False
    // when the connection failed. Caller holds data_mutex.
    bool sendOnceLocked(lws* wsi, Client& client, const Payload& payload);
    // Sends `payload` as one message of the given lws_write_protocol; nothing when it is empty.
    // True when a message went out. Caller holds data_mutex.
    bool sendLocked(lws* wsi, const unsigned char* payload, size_t size, int write_mode);
    // Sends one part of the picture stream: headers, the picture and the boundary after it (the
    // `first` part also the one before it). Caller holds data_mutex.
    bool sendPartLocked(lws* wsi, const Payload& picture, bool first);
    // Notes one send of payload number `sequence` to `client` and tells the observer (with the
    // payloads this client missed before it). Caller holds data_mutex.
    void reportSendLocked(Client& client, std::uint64_t sequence, size_t size, std::int64_t capture_ns);
    // GET /latest.jpg and GET /stream.mjpeg (after the access checks); the callback result.
    int answerStill(lws* wsi);
    int startPictureStream(lws* wsi);
    // Asks for a writable callback on every client of `protocol` (service thread).
    void wakeClients(StreamProtocol protocol);
    // Whether the request on `wsi` may go on; when not, the status to refuse it with (service
    // thread).
    std::optional<unsigned> loginRefusal(lws* wsi);
    // Refuses a request (an upgrade when `upgrade`) with the status loginRefusal gave.
    int refuseLogin(lws* wsi, unsigned status, bool upgrade);
    // Service thread: what requestReload asked for.
    void reloadFiles();
    // A message went out to `wsi`: its idle time starts again.
    void restartIdleClock(lws* wsi) const;
    // Notes that the route known as `path` failed with `error` / answered: one stderr line per
    // change of its error (service thread).
    void noteRouteError(const std::string& path, const std::string& error);
    void noteRouteAnswered(const std::string& path);
    // The reply of the route at `path` (caller holds routes_mutex); nothing when its handler
    // threw (reported on stderr).
    std::optional<HttpReply> answerRouteLocked(const std::string& path, const Route& route, const HttpRequest& request);
    // The route for `path` (caller holds routes_mutex): exact first, then the longest prefix; the
    // name it is known by (for its errors) in `name`. Null when none.
    const Route* findRouteLocked(std::string_view path, std::string* name) const;

    lws_context* context = nullptr;  // written by start/stop (main thread) while no service runs
    std::thread service_thread;      // started by start, joined by stop
    std::atomic<bool> running{false};
    std::mutex data_mutex;                    // guards latest_frame, latest_json, latest_tracks and page
    std::vector<unsigned char> latest_frame;  // data_mutex
    std::string latest_json;                  // data_mutex
    std::string latest_tracks;                // data_mutex
    std::string page;                         // data_mutex
    // Reused send buffer with LWS_PRE bytes of headroom; used only under data_mutex.
    std::vector<unsigned char> send_buffer;
    // Numbers of the current payloads (counting from 1 per setFrame / setJSON) and the current
    // picture's capture time; data_mutex.
    std::uint64_t frame_sequence = 0, json_sequence = 0, tracks_sequence = 0;
    std::int64_t frame_capture_ns = 0;
    // Which payloads changed since the service thread last looked (set with data_mutex held,
    // taken by the service thread).
    std::atomic<bool> frame_changed{false}, json_changed{false}, tracks_changed{false};
    // The context while the service thread runs, for the wake-ups of setFrame and the others.
    std::mutex wake_mutex;
    lws_context* wake_context = nullptr;  // wake_mutex
    // Wakes the service thread (any thread).
    void wake();

    std::mutex routes_mutex;  // guards routes, held while a handler runs
    std::map<std::string, Route, std::less<>> routes;
    std::map<std::string, Route, std::less<>> prefix_routes;

    std::atomic<StreamObserver*> observer{nullptr};
    std::unordered_map<lws*, Client> clients;  // service thread only
    StillPictures stills;                      // service thread only

    WSServerOptions settings;  // written by start while no service runs
    // Service thread only: every open connection, whether new ones are being refused (for one
    // log line per change), and the last error of each route whose handler fails.
    std::unordered_set<lws*> connections;
    bool refusing = false;
    std::map<std::string, std::string, std::less<>> route_errors;
    std::unique_ptr<Logins> logins;     // set by start when logins are needed; service thread
    ssl_ctx_st* tls_context = nullptr;  // the library's, while TLS is on; set during start
    std::atomic<bool> reload_requested{false};
};
