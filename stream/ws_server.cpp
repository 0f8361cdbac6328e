#include "stream/ws_server.h"

#include <libwebsockets.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "stream/http_reply.h"
#include "stream/library_log.h"
#include "stream/tls_credentials.h"

namespace {

// The running server. libwebsockets calls the protocol callbacks without an object, so they
// reach the instance through this pointer; hence at most one running server per process.
// Set by start before the service thread exists and cleared by stop after it has ended.
std::atomic<WSServer*> g_self{nullptr};

// HTTP requests (the viewer page) arrive on the first protocol of the table; a plain
// connection never reaches a WebSocket protocol's writable path, so both keep their behaviour.
int dispatch_http(lws* wsi, lws_callback_reasons reason, void* in) {
    WSServer* const self = g_self.load(std::memory_order_acquire);
    if (reason == LWS_CALLBACK_HTTP_CONFIRM_UPGRADE) return self == nullptr ? 0 : self->onUpgrade(wsi);
    if (reason == LWS_CALLBACK_HTTP) {
        if (self == nullptr) return http_reply_not_found(wsi);
        return self->onHttp(wsi, static_cast<const char*>(in));
    }
    if (reason == LWS_CALLBACK_HTTP_WRITEABLE) return self == nullptr ? 0 : self->onHttpWritable(wsi);
    return 0;
}

// A WebSocket connection's opening and closing, for the observer.
bool dispatch_lifecycle(lws* wsi, lws_callback_reasons reason, StreamProtocol protocol) {
    if (reason != LWS_CALLBACK_ESTABLISHED && reason != LWS_CALLBACK_CLOSED) return false;
    if (WSServer* const self = g_self.load(std::memory_order_acquire)) {
        if (reason == LWS_CALLBACK_ESTABLISHED) {
            self->onOpen(wsi, protocol);
        } else {
            self->onClose(wsi);
        }
    }
    return true;
}

// Connection bookkeeping, which libwebsockets reports to the first protocol of the table only.
// True when `reason` was one of them; `refuse` tells the library to close the connection.
bool dispatch_connection(lws* wsi, lws_callback_reasons reason, void* user, bool* refuse) {
    WSServer* const self = g_self.load(std::memory_order_acquire);
    switch (reason) {
        case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
            *refuse = self != nullptr && !self->onAccept();
            return true;
        case LWS_CALLBACK_WSI_CREATE:
            if (self != nullptr) self->onConnectionCreated(wsi);
            return true;
        case LWS_CALLBACK_WSI_DESTROY:
            if (self != nullptr) self->onConnectionDestroyed(wsi);
            return true;
        case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS:  // the one sight of the TLS context
            if (self != nullptr) self->onTlsContext(static_cast<ssl_ctx_st*>(user));
            return true;
        default:
            return false;
    }
}

int cb_mjpeg(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t /*len*/) {
    if (bool refuse = false; dispatch_connection(wsi, reason, user, &refuse)) return refuse ? 1 : 0;
    if (reason == LWS_CALLBACK_SERVER_WRITEABLE) {
        if (WSServer* const self = g_self.load(std::memory_order_acquire)) self->onWritableMjpeg(wsi);
        return 0;
    }
    if (dispatch_lifecycle(wsi, reason, StreamProtocol::mjpeg)) return 0;
    return dispatch_http(wsi, reason, in);
}

int cb_json(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in, size_t /*len*/) {
    if (reason == LWS_CALLBACK_SERVER_WRITEABLE) {
        if (WSServer* const self = g_self.load(std::memory_order_acquire)) self->onWritableJSON(wsi);
        return 0;
    }
    if (dispatch_lifecycle(wsi, reason, StreamProtocol::json)) return 0;
    return dispatch_http(wsi, reason, in);
}

// What a client sends is read and thrown away, so the receive buffer (allocated per
// connection) only needs room for control frames and small messages; larger ones arrive in
// pieces. The send size per write stays what it was (the receive size once set it): a picture
// goes out in one write, not in buffer-sized pieces over several service cycles.
constexpr size_t kReceiveBufferBytes = 4096;
constexpr size_t kPictureSendBytes = 0x400000;
constexpr size_t kTextSendBytes = 0x40000;

int cb_tracks(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in, size_t /*len*/) {
    if (reason == LWS_CALLBACK_SERVER_WRITEABLE) {
        if (WSServer* const self = g_self.load(std::memory_order_acquire)) self->onWritableTracks(wsi);
        return 0;
    }
    if (dispatch_lifecycle(wsi, reason, StreamProtocol::tracks)) return 0;
    return dispatch_http(wsi, reason, in);
}

// Name, callback, per-connection data size, receive buffer size, id, user, send size.
const lws_protocols protocols[] = {
    {"mjpeg", cb_mjpeg, 0, kReceiveBufferBytes, 0, nullptr, kPictureSendBytes},
    {"json", cb_json, 0, kReceiveBufferBytes, 0, nullptr, kTextSendBytes},
    {"tracks", cb_tracks, 0, kReceiveBufferBytes, 0, nullptr, kTextSendBytes},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Descriptors the process uses besides its clients' (camera, accelerator, logs, daemon, MQTT,
// the library's own).
constexpr rlim_t kOtherDescriptors = 64;

// Raises the soft descriptor limit when max_clients would not fit under it (the hard limit
// allows); otherwise accept would fail for lack of descriptors before the limit is reached.
void make_room_for_clients(int max_clients) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(max_clients) + kOtherDescriptors;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    const rlim_t possible = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (possible > limit.rlim_cur) {
        limit.rlim_cur = possible;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (possible < wanted) {
        std::fprintf(stderr,
                     "[WARN] Up to %d clients need about %llu descriptors; the process may open %llu: "
                     "connections beyond that wait until others close\n",
                     max_clients, static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(possible));
    }
}

// Paced sending: every 33 ms a writable callback for every WebSocket connection, from a timer
// of the library's event loop, so that the loop serves sockets and wake-ups (the picture
// stream) in between instead of sleeping through them.
constexpr lws_usec_t kCycleMicroseconds = 33'000;

struct PacedCycle {
    lws_sorted_usec_list_t timer{};
    lws_context* context = nullptr;
};
PacedCycle g_cycle;  // the service thread's, while a paced server runs

void paced_cycle(lws_sorted_usec_list_t* timer) {
    for (const lws_protocols* protocol = protocols; protocol->name != nullptr; ++protocol) {
        lws_callback_on_writable_all_protocol(g_cycle.context, protocol);
    }
    lws_sul_schedule(g_cycle.context, 0, timer, paced_cycle, kCycleMicroseconds);
}

// The value of a request header of `wsi`; "" when it is absent.
std::string header_of(lws* wsi, lws_token_indexes token) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) return {};
    std::string value(static_cast<size_t>(length) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return {};
    value.resize(static_cast<size_t>(length));
    return value;
}

// The query's parameters of the request on `wsi`, as the library decoded them ("name=value";
// a parameter without '=' has an empty value).
std::vector<std::pair<std::string, std::string>> query_of(lws* wsi) {
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<char> fragment;
    for (int index = 0;; ++index) {
        const int size = lws_hdr_fragment_length(wsi, WSI_TOKEN_HTTP_URI_ARGS, index);
        if (size <= 0) break;
        fragment.assign(static_cast<size_t>(size) + 1, '\0');
        const int length = lws_hdr_copy_fragment(wsi, fragment.data(), static_cast<int>(fragment.size()),
                                                 WSI_TOKEN_HTTP_URI_ARGS, index);
        if (length < 0) break;
        const std::string_view text(fragment.data(), static_cast<size_t>(length));
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            params.emplace_back(std::string(text), std::string());
        } else {
            params.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    return params;
}

std::string peer_address(lws* wsi) {
    std::array<char, 64> name{};
    const char* const found = lws_get_peer_simple(wsi, name.data(), name.size());
    return found == nullptr ? std::string("unknown") : std::string(found);
}

// The picture stream's parts: each a JPEG picture with its own headers between boundaries.
constexpr std::string_view kPictureBoundary = "visicamframe";
constexpr std::string_view kPictureStreamType = "multipart/x-mixed-replace; boundary=visicamframe";
static_assert(kPictureStreamType.ends_with(kPictureBoundary));
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kNoPictureBody = "No picture yet: the camera has not delivered one\n";
constexpr const char* kStillPath = "/latest.jpg";
constexpr const char* kPictureStreamPath = "/stream.mjpeg";

// How a WebSocket protocol's payloads go out: pictures as binary messages, texts as text.
int message_kind(StreamProtocol protocol) {
    return protocol == StreamProtocol::mjpeg ? LWS_WRITE_BINARY : LWS_WRITE_TEXT;
}

// The headers of one part of the picture stream, for a picture of `size` bytes whose camera
// frame was captured at `capture_ns` (CLOCK_MONOTONIC; 0: unknown, no header), so that a client
// on the board can tell how old it is; the stream's first part begins with the opening boundary.
std::string picture_part_head(size_t size, std::int64_t capture_ns, bool first) {
    std::string head = first ? "--" + std::string(kPictureBoundary) + "\r\n" : std::string();
    head += "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) + "\r\n";
    if (capture_ns > 0) head += "X-Capture-Monotonic-Ns: " + std::to_string(capture_ns) + "\r\n";
    return head + "\r\n";
}

// What follows each picture: the boundary that ends its part at once. A browser shows a part
// only once it has seen the next boundary, so waiting for the next picture to send it would
// keep every picture back by one.
std::string picture_part_end() {
    return "\r\n--" + std::string(kPictureBoundary) + "\r\n";
}

// The CORS headers of an answer to the request on `wsi`: none unless a listed origin asked.
class CorsHeaders {
public:
    CorsHeaders(const OriginPolicy& origins, lws* wsi) : origin(origins.corsOrigin(header_of(wsi, WSI_TOKEN_ORIGIN))) {
        if (origin) list = {HttpHeader{"access-control-allow-origin", *origin}, HttpHeader{"vary", "Origin"}};
    }
    CorsHeaders(const CorsHeaders&) = delete;
    CorsHeaders& operator=(const CorsHeaders&) = delete;
    std::span<const HttpHeader> headers() const {
        return origin ? std::span<const HttpHeader>(list) : std::span<const HttpHeader>();
    }

private:
    const std::optional<std::string> origin;
    std::array<HttpHeader, 2> list{};
};

constexpr std::string_view kForeignOriginBody = "This page's origin may not use the stream\n";
constexpr HttpHeader kChallenge{"www-authenticate", "Basic realm=\"visicam\", charset=\"UTF-8\""};
constexpr std::string_view kUnauthorizedBody = "Authorization required\n";
constexpr HttpHeader kRetryAfter{"retry-after", "60"};
constexpr std::string_view kLockedOutBody = "Too many failed logins from this address; try again in a minute\n";

// The users of an htpasswd file; the lines it leaves out are reported on stderr.
std::optional<Htpasswd> load_users(const std::string& path, std::string* problem) {
    std::vector<std::string> refused;
    std::optional<Htpasswd> users = Htpasswd::load(path, problem, &refused);
    for (const auto& line : refused) std::fprintf(stderr, "[WARN] %s\n", line.c_str());
    return users;
}

// Whether a listener could bind `address` (an IPv4 or IPv6 literal) and `port` now; otherwise a
// one-line reason. libwebsockets itself, given an address no interface has, starts without a
// listener and waits for the interface to appear: a server nobody can reach, reported as started.
std::optional<std::string> bind_problem(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* const v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* const v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
    } else {
        return "'" + address + "' is not an IPv4 or IPv6 address";
    }
    const int probe = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return "cannot make a socket for " + address;
    const int on = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the library's listener does
    const bool bound = bind(probe, reinterpret_cast<const sockaddr*>(&storage), size) == 0;
    const int error = errno;
    close(probe);
    if (bound) return std::nullopt;
    if (error == EADDRINUSE) return "port " + std::to_string(port) + " on " + address + " is taken";
    return "cannot listen on " + address + " port " + std::to_string(port) + " (" + std::strerror(error) + ")";
}

}  // namespace

WSServer::~WSServer() {
    stop();
}

bool WSServer::start(int port, const WSServerOptions& options, std::string* problem) {
    if (running.load(std::memory_order_acquire)) return true;
    // lws treats 0 as "any free port" and negative values as "do not listen": either would be a
    // server nobody can find, reported as started.
    if (port < 1 || port > 65535) return false;
    if (options.max_clients < 1) {
        if (problem != nullptr) *problem = "at most 0 clients: nobody could connect";
        return false;
    }
    if (!options.bind_address.empty()) {
        if (const auto why = bind_problem(options.bind_address, port)) {
            if (problem != nullptr) *problem = *why;
            return false;
        }
    }
    std::unique_ptr<Logins> new_logins;
    if (!options.htpasswd_path.empty()) {
        std::optional<Htpasswd> users = load_users(options.htpasswd_path, problem);
        if (!users) return false;
        new_logins = std::make_unique<Logins>(std::move(*users));
    }
    const bool tls = !options.tls_certificate_path.empty() || !options.tls_key_path.empty();
    // The library would say only that it failed; this says which file and why.
    if (tls && !TlsCredentials::load(options.tls_certificate_path, options.tls_key_path, problem)) return false;
    WSServer* expected = nullptr;
    if (!g_self.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) return false;

    settings = options;
    logins = std::move(new_logins);
    make_room_for_clients(settings.max_clients);
    // libwebsockets' notices (version, features) would mix into the program's console output;
    // its errors and warnings, such as a port that cannot be bound, stay, without repeats.
    library_log_install();
    lws_context_creation_info info{};
    info.port = port;
    info.protocols = protocols;
    if (!settings.bind_address.empty()) {
        info.iface = settings.bind_address.c_str();
        // The library listens on IPv6 sockets unless told not to, and an IPv4 address is no
        // IPv6 socket's address.
        if (settings.bind_address.find(':') == std::string::npos) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    }
    if (tls) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.ssl_cert_filepath = settings.tls_certificate_path.c_str();
        info.ssl_private_key_filepath = settings.tls_key_path.c_str();
        // HTTP/1.1 only: the responses and upgrades here are written for it.
        info.alpn = "http/1.1";
    }
    tls_context = nullptr;
    reload_requested.store(false, std::memory_order_relaxed);
    context = lws_create_context(&info);
    if (context == nullptr) {
        g_self.store(nullptr, std::memory_order_release);
        return false;
    }
    running.store(true, std::memory_order_release);
    {
        const std::lock_guard lock(wake_mutex);
        wake_context = context;
    }
    service_thread = std::thread(&WSServer::loop, this);
    return true;
}

void WSServer::stop() {
    if (!running.load(std::memory_order_acquire)) return;
    {
        // No wake-up may reach the context once it is being destroyed.
        const std::lock_guard lock(wake_mutex);
        wake_context = nullptr;
    }
    running.store(false, std::memory_order_release);
    // With no client connected lws_service sleeps until the next network event or its own
    // housekeeping timer (up to 30 s); wake it so the loop sees the flag now.
    lws_cancel_service(context);
    service_thread.join();
    // Closing the connections tells the observer (onClose, on this thread: the service thread
    // has ended); whatever lws did not report closed is closed now all the same.
    lws_context_destroy(context);
    context = nullptr;
    while (!clients.empty()) onClose(clients.begin()->first);
    g_self.store(nullptr, std::memory_order_release);
}

void WSServer::setFrame(const std::vector<unsigned char>& jpeg) {
    setFrame(jpeg, 0);
}

void WSServer::setFrame(const std::vector<unsigned char>& jpeg, std::int64_t capture_ns) {
    {
        const std::lock_guard lock(data_mutex);
        latest_frame.assign(jpeg.begin(), jpeg.end());
        ++frame_sequence;
        frame_capture_ns = capture_ns;
        frame_changed.store(true, std::memory_order_release);
    }
    // The picture stream's clients are sent each picture at once in either mode.
    wake();
}

void WSServer::setJSON(const std::string& json) {
    {
        const std::lock_guard lock(data_mutex);
        latest_json.assign(json);
        ++json_sequence;
        json_changed.store(true, std::memory_order_release);
    }
    if (settings.send_mode == SendMode::prompt) wake();
}

void WSServer::setTracks(const std::string& json) {
    {
        const std::lock_guard lock(data_mutex);
        latest_tracks.assign(json);
        ++tracks_sequence;
        tracks_changed.store(true, std::memory_order_release);
    }
    if (settings.send_mode == SendMode::prompt) wake();
}

void WSServer::wake() {
    const std::lock_guard lock(wake_mutex);
    // Thread-safe in the library; the service thread's lws_service returns and the loop looks.
    if (wake_context != nullptr) lws_cancel_service(wake_context);
}

void WSServer::setRoute(const std::string& path, const std::string& content_type, RouteHandler handler) {
    const std::lock_guard lock(routes_mutex);
    routes.insert_or_assign(
        path, Route{content_type, [handler = std::move(handler)](const HttpRequest&) { return handler(); }});
}

void WSServer::setPrefixRoute(const std::string& prefix, const std::string& content_type, RequestHandler handler) {
    const std::lock_guard lock(routes_mutex);
    prefix_routes.insert_or_assign(prefix, Route{content_type, std::move(handler)});
}

void WSServer::setObserver(StreamObserver* new_observer) {
    observer.store(new_observer, std::memory_order_release);
}

void WSServer::setPage(const std::string& html) {
    const std::lock_guard lock(data_mutex);
    page.assign(html);
}

void WSServer::requestReload() {
    reload_requested.store(true, std::memory_order_release);
}

void WSServer::onTlsContext(ssl_ctx_st* new_context) {
    tls_context = new_context;
}

void WSServer::reloadFiles() {
    if (tls_context != nullptr) {
        std::string why;
        const auto credentials = TlsCredentials::load(settings.tls_certificate_path, settings.tls_key_path, &why);
        if (!credentials) {
            std::fprintf(stderr, "[ERROR] TLS files not reloaded, the previous certificate stays: %s\n", why.c_str());
        } else if (!credentials->applyTo(tls_context)) {
            std::fprintf(stderr, "[ERROR] TLS files not reloaded, the previous certificate stays: OpenSSL refused %s\n",
                         settings.tls_certificate_path.c_str());
        } else {
            std::fprintf(stderr, "[INFO] TLS certificate reloaded: %s\n", credentials->subject().c_str());
        }
    }
    if (logins) {
        std::string why;
        if (std::optional<Htpasswd> users = load_users(settings.htpasswd_path, &why)) {
            std::fprintf(stderr, "[INFO] Logins reloaded: %zu users\n", users->size());
            logins->replaceUsers(std::move(*users));
        } else {
            std::fprintf(stderr, "[ERROR] Logins not reloaded, the previous users stay: %s\n", why.c_str());
        }
    }
}

void WSServer::loop() {
    const bool prompt = settings.send_mode == SendMode::prompt;
    if (!prompt) {
        g_cycle.context = context;
        lws_sul_schedule(context, 0, &g_cycle.timer, paced_cycle, kCycleMicroseconds);
    }
    while (running.load(std::memory_order_acquire)) {
        // Blocks until a socket, a wake-up or a timer (the paced cycle) needs the thread.
        lws_service(context, 0);
        if (reload_requested.exchange(false, std::memory_order_acq_rel)) reloadFiles();
        if (frame_changed.exchange(false, std::memory_order_acq_rel)) {
            wakeClients(StreamProtocol::http_mjpeg);
            if (prompt) wakeClients(StreamProtocol::mjpeg);
        }
        if (prompt) {
            if (json_changed.exchange(false, std::memory_order_acq_rel)) wakeClients(StreamProtocol::json);
            if (tracks_changed.exchange(false, std::memory_order_acq_rel)) wakeClients(StreamProtocol::tracks);
        }
    }
    if (!prompt) lws_sul_schedule(context, 0, &g_cycle.timer, nullptr, LWS_SET_TIMER_USEC_CANCEL);
}

void WSServer::wakeClients(StreamProtocol protocol) {
    for (const auto& [wsi, client] : clients) {
        if (client.protocol == protocol) lws_callback_on_writable(wsi);
    }
}

WSServer::Payload WSServer::payloadLocked(StreamProtocol protocol) const {
    const auto text = [](const std::string& payload, std::uint64_t sequence) {
        return Payload{reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sequence, 0};
    };
    switch (protocol) {
        case StreamProtocol::json:
            return text(latest_json, json_sequence);
        case StreamProtocol::tracks:
            return text(latest_tracks, tracks_sequence);
        case StreamProtocol::mjpeg:
        case StreamProtocol::http_mjpeg:
        case StreamProtocol::still:
            break;
    }
    return Payload{latest_frame.data(), latest_frame.size(), frame_sequence, frame_capture_ns};
}

void WSServer::onWritableMjpeg(lws* wsi) {
    onWritable(wsi, StreamProtocol::mjpeg);
}

void WSServer::onWritableJSON(lws* wsi) {
    onWritable(wsi, StreamProtocol::json);
}

void WSServer::onWritableTracks(lws* wsi) {
    onWritable(wsi, StreamProtocol::tracks);
}

void WSServer::onWritable(lws* wsi, StreamProtocol protocol) {
    const std::lock_guard lock(data_mutex);
    const Payload payload = payloadLocked(protocol);
    const auto found = clients.find(wsi);
    if (settings.send_mode == SendMode::prompt) {
        if (found != clients.end()) sendOnceLocked(wsi, found->second, payload);
        return;
    }
    // Paced: the current payload again, whatever this client had.
    if (sendLocked(wsi, payload.data, payload.size, message_kind(protocol)) && found != clients.end()) {
        reportSendLocked(found->second, payload.sequence, payload.size, payload.capture_ns);
    }
}

int WSServer::onHttpWritable(lws* wsi) {
    const auto found = clients.find(wsi);
    if (found == clients.end() || found->second.protocol != StreamProtocol::http_mjpeg) return 0;
    const std::lock_guard lock(data_mutex);
    return sendOnceLocked(wsi, found->second, payloadLocked(StreamProtocol::http_mjpeg)) ? 0 : -1;
}

bool WSServer::sendOnceLocked(lws* wsi, Client& client, const Payload& payload) {
    if (payload.sequence == 0 || payload.sequence == client.last_sent) {
        // Up to date and the last message has left: nothing is waiting for this client, so
        // being quiet is no sign of a stalled reader.
        if (std::exchange(client.sending, false)) lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
        return true;
    }
    const bool sent = client.protocol == StreamProtocol::http_mjpeg
                          ? sendPartLocked(wsi, payload, client.last_sent == 0)
                          : sendLocked(wsi, payload.data, payload.size, message_kind(client.protocol));
    if (!sent) return payload.size == 0;  // an empty payload is nothing to send, not a failure
    reportSendLocked(client, payload.sequence, payload.size, payload.capture_ns);
    client.sending = true;
    // Called once the socket has taken the message: then the next payload, if one came.
    lws_callback_on_writable(wsi);
    return true;
}

bool WSServer::sendPartLocked(lws* wsi, const Payload& picture, bool first) {
    if (picture.size == 0) return false;
    const std::string head = picture_part_head(picture.size, picture.capture_ns, first);
    const std::string end = picture_part_end();
    send_buffer.assign(LWS_PRE, 0);
    send_buffer.insert(send_buffer.end(), head.begin(), head.end());
    send_buffer.insert(send_buffer.end(), picture.data, picture.data + picture.size);
    send_buffer.insert(send_buffer.end(), end.begin(), end.end());
    const size_t size = send_buffer.size() - LWS_PRE;
    // What the socket does not take now lws keeps and sends as it drains; the next writable
    // callback comes only after that.
    if (lws_write(wsi, send_buffer.data() + LWS_PRE, size, LWS_WRITE_HTTP) < 0) return false;
    restartIdleClock(wsi);
    return true;
}

bool WSServer::onAccept() {
    const bool full = connections.size() >= static_cast<size_t>(settings.max_clients);
    // One line when refusing starts and one when it ends, not one per refused connection.
    if (full != refusing) {
        refusing = full;
        if (full) {
            std::fprintf(stderr, "[WARN] %d connections open: refusing new ones until some close\n",
                         settings.max_clients);
        } else {
            std::fprintf(stderr, "[INFO] Accepting new connections again\n");
        }
    }
    if (!full) library_log_connection_accepted();
    return !full;
}

void WSServer::onConnectionCreated(lws* wsi) {
    connections.insert(wsi);
}

void WSServer::onConnectionDestroyed(lws* wsi) {
    connections.erase(wsi);  // the listening socket too, which was never counted
    onClose(wsi);            // a picture stream client (WebSocket clients are gone already)
}

void WSServer::restartIdleClock(lws* wsi) const {
    // lws closes the connection when the time runs out; each send sets it anew.
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, static_cast<int>(settings.idle_limit.count()));
}

bool WSServer::sendLocked(lws* wsi, const unsigned char* payload, size_t size, int write_mode) {
    if (size == 0) return false;
    // lws frames the message in place, in the LWS_PRE bytes before the payload.
    send_buffer.assign(LWS_PRE, 0);
    send_buffer.insert(send_buffer.end(), payload, payload + size);
    // A failed write is not ours to handle: lws closes a broken connection by itself.
    if (lws_write(wsi, send_buffer.data() + LWS_PRE, size, static_cast<lws_write_protocol>(write_mode)) < 0) {
        return false;
    }
    restartIdleClock(wsi);
    return true;
}

void WSServer::reportSendLocked(Client& client, std::uint64_t sequence, size_t size, std::int64_t capture_ns) {
    const std::uint64_t last = std::exchange(client.last_sent, sequence);
    StreamObserver* const watcher = observer.load(std::memory_order_acquire);
    if (watcher == nullptr || !client.token) return;  // opened before the observer was set
    // Payloads that came and went since this client's last send never reach it.
    if (last != 0 && sequence > last + 1) watcher->clientDropped(*client.token, client.protocol, sequence - last - 1);
    watcher->clientSent(*client.token, client.protocol, size, capture_ns);
}

void WSServer::onOpen(lws* wsi, StreamProtocol protocol) {
    Client client;
    client.protocol = protocol;
    if (StreamObserver* const watcher = observer.load(std::memory_order_acquire)) {
        client.token = watcher->clientConnected(protocol);
    }
    clients[wsi] = client;
    // Prompt: the current payload at once, not at the next change.
    if (settings.send_mode == SendMode::prompt) lws_callback_on_writable(wsi);
}

void WSServer::onClose(lws* wsi) {
    const auto found = clients.find(wsi);
    if (found == clients.end()) return;
    StreamObserver* const watcher = observer.load(std::memory_order_acquire);
    if (watcher != nullptr && found->second.token) watcher->clientClosed(*found->second.token);
    clients.erase(found);
}

std::optional<unsigned> WSServer::loginRefusal(lws* wsi) {
    if (!logins) return std::nullopt;
    switch (logins->check(peer_address(wsi), header_of(wsi, WSI_TOKEN_HTTP_AUTHORIZATION), Logins::Clock::now())) {
        case Logins::Verdict::allowed:
            return std::nullopt;
        case Logins::Verdict::unauthorized:
            return HTTP_STATUS_UNAUTHORIZED;
        case Logins::Verdict::locked_out:
            break;
    }
    return 429u;
}

int WSServer::refuseLogin(lws* wsi, unsigned status, bool upgrade) {
    const bool locked = status != HTTP_STATUS_UNAUTHORIZED;
    const HttpHeader extra[] = {locked ? kRetryAfter : kChallenge};
    const std::string_view body = locked ? kLockedOutBody : kUnauthorizedBody;
    if (upgrade) return http_refuse_upgrade(wsi, status, body, extra);
    return http_reply_status(wsi, status, "text/plain; charset=utf-8", body, extra);
}

int WSServer::onUpgrade(lws* wsi) {
    // A page of another site must not reach the camera through its visitor's browser (which
    // would send the visitor's credentials along).
    if (!settings.origins.upgradeAllowed(header_of(wsi, WSI_TOKEN_ORIGIN), header_of(wsi, WSI_TOKEN_HOST),
                                         lws_is_ssl(wsi) != 0)) {
        return http_refuse_upgrade(wsi, HTTP_STATUS_FORBIDDEN, kForeignOriginBody);
    }
    if (const auto refusal = loginRefusal(wsi)) return refuseLogin(wsi, *refusal, true);
    return 0;
}

int WSServer::onHttp(lws* wsi, const char* path) {
    const bool is_get = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
    const std::string_view wanted(path == nullptr ? "" : path);
    const bool open_path =
        std::find(settings.open_paths.begin(), settings.open_paths.end(), wanted) != settings.open_paths.end();
    if (!open_path) {
        if (const auto refusal = loginRefusal(wsi)) return refuseLogin(wsi, *refusal, false);
    }
    if (!is_get || path == nullptr) return http_reply_not_found(wsi);
    if (wanted == "/") {
        const std::lock_guard lock(data_mutex);
        if (page.empty()) return http_reply_not_found(wsi);
        return http_reply_page(wsi, page);
    }
    if (wanted == kStillPath) return answerStill(wsi);
    if (wanted == kPictureStreamPath) return startPictureStream(wsi);
    const std::lock_guard lock(routes_mutex);
    std::string name;
    const Route* const route = findRouteLocked(wanted, &name);
    if (route == nullptr) return http_reply_not_found(wsi);
    if (const std::optional<HttpReply> reply =
            answerRouteLocked(name, *route, HttpRequest{std::string(wanted), query_of(wsi)})) {
        // Readable by a page of a listed origin; other origins' pages get no permission.
        const CorsHeaders cors(settings.origins, wsi);
        return http_reply_status(wsi, static_cast<unsigned>(reply->status),
                                 reply->content_type.empty() ? route->content_type : reply->content_type, reply->body,
                                 cors.headers());
    }
    return http_reply_status(wsi, HTTP_STATUS_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8",
                             "Internal server error\n");
}

int WSServer::answerStill(lws* wsi) {
    const CorsHeaders cors(settings.origins, wsi);
    const StillRequest request = parse_still_query(query_of(wsi));
    if (!request.problem.empty()) {
        return http_reply_status(wsi, HTTP_STATUS_BAD_REQUEST, kPlainText, request.problem + "\n", cors.headers());
    }
    StreamObserver* const watcher = observer.load(std::memory_order_acquire);
    // One request is one client of the still output: connected, sent one picture, gone.
    const auto count_send = [watcher](size_t size, std::int64_t capture_ns) {
        if (watcher == nullptr) return;
        const std::uint64_t token = watcher->clientConnected(StreamProtocol::still);
        watcher->clientSent(token, StreamProtocol::still, size, capture_ns);
        watcher->clientClosed(token);
    };
    std::vector<unsigned char> picture;
    std::uint64_t sequence = 0;
    std::int64_t capture_ns = 0;
    {
        const std::lock_guard lock(data_mutex);
        if (frame_sequence == 0 || latest_frame.empty()) {
            return http_reply_status(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE, kPlainText, kNoPictureBody, cors.headers());
        }
        if (!request.height) {
            count_send(latest_frame.size(), frame_capture_ns);
            return http_reply_status(
                wsi, HTTP_STATUS_OK, "image/jpeg",
                std::string_view(reinterpret_cast<const char*>(latest_frame.data()), latest_frame.size()),
                cors.headers());
        }
        // Scaled outside the lock: the image thread must not wait for a decode and an encode.
        picture = latest_frame;
        sequence = frame_sequence;
        capture_ns = frame_capture_ns;
    }
    std::shared_ptr<const std::vector<unsigned char>> scaled;
    try {
        scaled = stills.scaled(picture, sequence, *request.height);
        noteRouteAnswered(kStillPath);
    } catch (const std::exception& thrown) {
        noteRouteError(kStillPath, thrown.what());
        return http_reply_status(wsi, HTTP_STATUS_INTERNAL_SERVER_ERROR, kPlainText, "Internal server error\n");
    }
    count_send(scaled->size(), capture_ns);
    return http_reply_status(wsi, HTTP_STATUS_OK, "image/jpeg",
                             std::string_view(reinterpret_cast<const char*>(scaled->data()), scaled->size()),
                             cors.headers());
}

int WSServer::startPictureStream(lws* wsi) {
    const CorsHeaders cors(settings.origins, wsi);
    if (!http_begin_stream(wsi, kPictureStreamType, cors.headers())) return -1;
    Client client;
    client.protocol = StreamProtocol::http_mjpeg;
    if (StreamObserver* const watcher = observer.load(std::memory_order_acquire)) {
        client.token = watcher->clientConnected(StreamProtocol::http_mjpeg);
    }
    clients[wsi] = client;
    // The current picture first, then each new one (the writable callbacks).
    lws_callback_on_writable(wsi);
    return 0;
}

const WSServer::Route* WSServer::findRouteLocked(std::string_view path, std::string* name) const {
    if (const auto exact = routes.find(path); exact != routes.end()) {
        *name = exact->first;
        return &exact->second;
    }
    const Route* found = nullptr;
    for (const auto& [prefix, route] : prefix_routes) {
        const bool below = path.size() > prefix.size() && path[prefix.size()] == '/';
        if (path.starts_with(prefix) && (path.size() == prefix.size() || below) && prefix.size() >= name->size()) {
            *name = prefix;
            found = &route;
        }
    }
    return found;
}

std::optional<HttpReply> WSServer::answerRouteLocked(const std::string& path, const Route& route,
                                                     const HttpRequest& request) {
    std::string error;
    try {
        HttpReply reply = route.handler(request);
        noteRouteAnswered(path);
        return reply;
    } catch (const std::exception& thrown) {
        error = thrown.what();
    } catch (...) {
        error = "an exception that is not a std::exception";
    }
    noteRouteError(path, error);
    return std::nullopt;
}

void WSServer::noteRouteAnswered(const std::string& path) {
    if (const auto last = route_errors.find(path); last != route_errors.end()) {
        std::fprintf(stderr, "[INFO] HTTP route %s answers again\n", path.c_str());
        route_errors.erase(last);
    }
}

void WSServer::noteRouteError(const std::string& path, const std::string& error) {
    // One line per change of the route's error, not one per request of a polling viewer.
    const auto [last, first_failure] = route_errors.try_emplace(path, error);
    if (first_failure || last->second != error) {
        last->second = error;
        std::fprintf(stderr, "[ERROR] HTTP route %s failed: %s\n", path.c_str(), error.c_str());
    }
}
