#include "rtsp/rtsp_server.h"

#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "common/release_with.h"
#include "rtsp/encoder_choice.h"
#include "rtsp/rtsp_access.h"
#include "stream/htpasswd.h"
#include "stream/tls_credentials.h"
#include "text/fail.h"

namespace {

// About a second of the camera's 30 pictures: a client joining the shared stream starts soon.
constexpr int kKeyFrameInterval = 30;
// How often the server's thread looks for expired sessions, and the keeper for a stalled camera.
constexpr guint kTickMs = 100;

using ErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using ObjectPtr = std::unique_ptr<void, ReleaseWith<g_object_unref>>;
using GstObjectPtr = std::unique_ptr<void, ReleaseWith<gst_object_unref>>;

// The certificate and key for RTSPS, checked to belong together first (the same messages as for
// the WebSocket port). Null with a problem when they cannot be used.
GTlsCertificate* load_certificate(const WSServerOptions& access, std::string* problem) {
    if (!TlsCredentials::load(access.tls_certificate_path, access.tls_key_path, problem)) return nullptr;
    GError* raw = nullptr;
    GTlsCertificate* const certificate =
        g_tls_certificate_new_from_files(access.tls_certificate_path.c_str(), access.tls_key_path.c_str(), &raw);
    const ErrorPtr error(raw);
    if (certificate == nullptr) fail(problem, std::string("TLS certificate: ") + (error ? error->message : "unusable"));
    return certificate;
}

GstRTSPFilterResult remove_client(GstRTSPServer*, GstRTSPClient*, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

GstRTSPFilterResult remove_session(GstRTSPSessionPool*, GstRTSPSession*, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

}  // namespace

struct RtspServer::Callbacks {
    static void client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        auto* const self = static_cast<RtspServer*>(data);
        g_signal_connect(client, "closed", G_CALLBACK(client_closed), self);
        g_signal_connect(client, "play-request", G_CALLBACK(play_request), nullptr);
        const std::size_t open = self->clients_.fetch_add(1) + 1;
        if (open > std::size_t(self->max_clients_)) {
            if (!self->refusing_) {
                std::fprintf(stderr, "[RTSP] %d clients connected: refusing further ones\n", self->max_clients_);
                self->refusing_ = true;
            }
            // Closed once attached (the signal comes before that), ahead of anything it sends.
            GSource* const closing = g_idle_source_new();
            g_source_set_priority(closing, G_PRIORITY_HIGH);
            g_source_set_callback(closing, close_client, g_object_ref(client), g_object_unref);
            g_source_attach(closing, self->context_);
            g_source_unref(closing);
        } else if (self->refusing_) {
            std::fprintf(stderr, "[RTSP] accepting clients again\n");
            self->refusing_ = false;
        }
    }

    static gboolean close_client(gpointer client) {
        gst_rtsp_client_close(GST_RTSP_CLIENT(client));
        return G_SOURCE_REMOVE;
    }

    static void client_closed(GstRTSPClient*, gpointer data) { static_cast<RtspServer*>(data)->clients_.fetch_sub(1); }

    // A client starts playing the shared stream: the next picture is encoded as a key frame, so
    // that it shows a picture at once rather than at the next periodic key frame (which, while
    // the camera stalls and the last picture is repeated five times a second, would be 6 s).
    static void play_request(GstRTSPClient*, GstRTSPContext* context, gpointer) {
        if (context->media == nullptr) return;
        const GstObjectPtr bin(gst_rtsp_media_get_element(context->media));
        const GstObjectPtr encoder(gst_bin_get_by_name_recurse_up(GST_BIN(bin.get()), "encoder"));
        if (!encoder) return;
        if (const GstObjectPtr pad{gst_element_get_static_pad(GST_ELEMENT(encoder.get()), "src")}) {
            gst_pad_send_event(GST_PAD(pad.get()),
                               gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        }
    }

    static GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
        static_cast<RtspServer*>(data)->encoder_frames_.fetch_add(1, std::memory_order_relaxed);
        return GST_PAD_PROBE_OK;
    }

    static GstAppSrc* source_of(GstRTSPMedia* media) {
        const GstObjectPtr bin(gst_rtsp_media_get_element(media));
        GstElement* const source = gst_bin_get_by_name_recurse_up(GST_BIN(bin.get()), "pictures");
        return source ? GST_APP_SRC(source) : nullptr;
    }

    // The shared media is built: the first client is about to play.
    static void media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
        auto* const self = static_cast<RtspServer*>(data);
        const GstObjectPtr source(source_of(media));
        if (!source) return;
        const GstObjectPtr bin(gst_rtsp_media_get_element(media));
        if (const GstObjectPtr encoder{gst_bin_get_by_name_recurse_up(GST_BIN(bin.get()), "encoder")}) {
            if (const GstObjectPtr pad{gst_element_get_static_pad(GST_ELEMENT(encoder.get()), "src")})
                gst_pad_add_probe(GST_PAD(pad.get()), GST_PAD_PROBE_TYPE_BUFFER, count_frame, self, nullptr);
        }
        g_signal_connect(media, "unprepared", G_CALLBACK(media_unprepared), self);
        self->feed_.attach(GST_APP_SRC(source.get()));
        std::printf("[RTSP] encoding for clients (%s)\n", self->encoder_.c_str());
        std::fflush(stdout);
    }

    // The last client left (or the server stops): no more encoding, no more copies.
    static void media_unprepared(GstRTSPMedia* media, gpointer data) {
        auto* const self = static_cast<RtspServer*>(data);
        const GstObjectPtr source(source_of(media));
        if (!source) return;
        self->feed_.detach(GST_APP_SRC(source.get()));
        std::printf("[RTSP] no client: encoder stopped\n");
        std::fflush(stdout);
    }

    static gboolean tick(gpointer data) {
        auto* const self = static_cast<RtspServer*>(data);
        GstRTSPSessionPool* const pool = gst_rtsp_server_get_session_pool(self->server_);
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
        return G_SOURCE_CONTINUE;
    }

    // On the server's thread at stop: every client closed, every session (and with the last the
    // media) gone, then the loop ends.
    static gboolean shut_down(gpointer data) {
        auto* const self = static_cast<RtspServer*>(data);
        gst_rtsp_server_client_filter(self->server_, remove_client, nullptr);
        GstRTSPSessionPool* const pool = gst_rtsp_server_get_session_pool(self->server_);
        g_list_free_full(gst_rtsp_session_pool_filter(pool, remove_session, nullptr), g_object_unref);
        g_object_unref(pool);
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
    }
};

RtspServer::RtspServer(int width, int height) : feed_(width, height) {}

RtspServer::~RtspServer() {
    stop();
}

std::string RtspServer::address(const std::string& host) const {
    return scheme_ + "://" + host + ":" + std::to_string(port_) + "/" + path_;
}

RtspFigures RtspServer::figures() const {
    const PictureFeed::Counts counts = feed_.counts();
    return {clients_.load(), counts.sent, counts.skipped, encoder_frames_.load(std::memory_order_relaxed)};
}

bool RtspServer::start(const RtspSettings& settings, std::string* problem) {
    if (thread_.joinable()) return true;
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
        const ErrorPtr error(raw);
        return fail(problem, std::string("GStreamer did not start: ") + (error ? error->message : "unknown error"));
    }
    const WSServerOptions& access = settings.access;
    const ObjectPtr certificate(access.tls_certificate_path.empty() ? nullptr : load_certificate(access, problem));
    if (!access.tls_certificate_path.empty() && !certificate) return false;
    std::unique_ptr<Logins> logins;
    if (!access.htpasswd_path.empty()) {
        std::string why;
        std::vector<std::string> refused;  // already reported by the WebSocket server, which reads the same file
        std::optional<Htpasswd> users = Htpasswd::load(access.htpasswd_path, &why, &refused);
        if (!users) return fail(problem, why);
        logins = std::make_unique<Logins>(std::move(*users));
    }
    scheme_ = certificate ? "rtsps" : "rtsp";
    path_ = settings.path;
    access_ = access;
    port_ = settings.port;
    max_clients_ = access.max_clients;

    const EncoderChoice encoder = choose_encoder(kKeyFrameInterval);
    encoder_ = encoder.name;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_service(server_, std::to_string(port_).c_str());
    // Clients are served on the server's own thread, like the stop that closes them.
    GstRTSPThreadPool* const threads = gst_rtsp_server_get_thread_pool(server_);
    gst_rtsp_thread_pool_set_max_threads(threads, 0);
    g_object_unref(threads);

    GstRTSPMediaFactory* const factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch_line(feed_.caps(), encoder).c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // Interleaved in the RTSP connection only: a client that goes away closes it, and its share
    // of the stream ends with it (no UDP session left running until it times out).
    gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
    gst_rtsp_media_factory_add_role(factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_connect(factory, "media-configure", G_CALLBACK(Callbacks::media_configure), this);
    GstRTSPMountPoints* const mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, ("/" + path_).c_str(), factory);  // takes the factory
    g_object_unref(mounts);
    if (logins || certificate) {
        auth_ = make_rtsp_access(std::move(logins), static_cast<GTlsCertificate*>(certificate.get()));
        gst_rtsp_server_set_auth(server_, auth_);
    }
    g_signal_connect(server_, "client-connected", G_CALLBACK(Callbacks::client_connected), this);

    // Every interface: IPv6 and IPv4 on one socket, or IPv4 alone where IPv6 is off.
    std::vector<std::string> addresses = {access.bind_address};
    if (access.bind_address.empty()) addresses = {"::", "0.0.0.0"};
    ErrorPtr first_error;
    GSource* listening = nullptr;
    for (const std::string& address : addresses) {
        gst_rtsp_server_set_address(server_, address.c_str());
        GError* error = nullptr;
        listening = gst_rtsp_server_create_source(server_, nullptr, &error);
        if (listening) break;
        if (!first_error)
            first_error.reset(error);
        else
            g_error_free(error);
    }
    if (listening == nullptr) {
        release();
        return fail(problem, first_error ? first_error->message : "cannot listen");
    }
    server_source_ = g_source_attach(listening, context_);
    g_source_unref(listening);
    GSource* const ticks = g_timeout_source_new(kTickMs);
    g_source_set_callback(ticks, Callbacks::tick, this, nullptr);
    g_source_attach(ticks, context_);
    g_source_unref(ticks);

    keeping_ = true;
    keeper_ = std::thread([this] { keep_feeding(); });
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    return true;
}

void RtspServer::stop() {
    if (!thread_.joinable()) return;
    GSource* const shut_down = g_idle_source_new();
    g_source_set_callback(shut_down, Callbacks::shut_down, this, nullptr);
    g_source_attach(shut_down, context_);
    g_source_unref(shut_down);
    thread_.join();
    {
        const std::lock_guard lock(keeper_mutex_);
        keeping_ = false;
    }
    keeper_wake_.notify_all();
    keeper_.join();
    release();
}

void RtspServer::reload() {
    if (auth_ == nullptr) return;
    if (!access_.tls_certificate_path.empty()) {
        std::string why;
        if (const ObjectPtr certificate{load_certificate(access_, &why)}) {
            gst_rtsp_auth_set_tls_certificate(auth_, static_cast<GTlsCertificate*>(certificate.get()));
            std::fprintf(stderr, "[INFO] RTSP TLS certificate reloaded\n");
        } else {
            std::fprintf(stderr, "[ERROR] RTSP TLS files not reloaded, the previous certificate stays: %s\n",
                         why.c_str());
        }
    }
    if (!access_.htpasswd_path.empty()) {
        std::string why;
        std::vector<std::string> refused;  // the WebSocket server's reload names them
        if (std::optional<Htpasswd> users = Htpasswd::load(access_.htpasswd_path, &why, &refused)) {
            std::fprintf(stderr, "[INFO] RTSP logins reloaded: %zu users\n", users->size());
            replace_rtsp_users(auth_, std::move(*users));
        } else {
            std::fprintf(stderr, "[ERROR] RTSP logins not reloaded, the previous users stay: %s\n", why.c_str());
        }
    }
}

void RtspServer::keep_feeding() {
    std::unique_lock lock(keeper_mutex_);
    while (!keeper_wake_.wait_for(lock, std::chrono::milliseconds(kTickMs), [this] { return !keeping_; })) {
        feed_.keep_alive();
    }
}

void RtspServer::release() {
    if (context_) {
        // The listening socket and the ticks go with their sources.
        while (GSource* const source = g_main_context_find_source_by_user_data(context_, this))
            g_source_destroy(source);
        if (GSource* const listening = g_main_context_find_source_by_id(context_, server_source_))
            g_source_destroy(listening);
    }
    server_source_ = 0;
    if (server_) g_object_unref(server_);
    server_ = nullptr;
    if (auth_) g_object_unref(auth_);
    auth_ = nullptr;
    if (loop_) g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (context_) g_main_context_unref(context_);
    context_ = nullptr;
}
