#include "rtsp/rtsp_access.h"

#include <mutex>

namespace {

// GstRTSPAuth with its authenticate step replaced by the htpasswd check.
struct HtpasswdAuth {
    GstRTSPAuth parent;
    Logins* logins;        // null: no logins needed
    std::mutex* mutex;     // guards logins: requests may be served on more than one thread
    GstRTSPToken* viewer;  // the token of an admitted client
};

struct HtpasswdAuthClass {
    GstRTSPAuthClass parent_class;
};

G_DEFINE_TYPE(HtpasswdAuth, htpasswd_auth, GST_TYPE_RTSP_AUTH)

// The other end's address, for the lock-out.
std::string peer_address(GstRTSPContext* context) {
    if (context->client == nullptr) return {};
    GstRTSPConnection* const connection = gst_rtsp_client_get_connection(context->client);
    const gchar* const ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    return ip ? ip : "";
}

gboolean authenticate(GstRTSPAuth* auth, GstRTSPContext* context) {
    auto* const self = reinterpret_cast<HtpasswdAuth*>(auth);
    if (self->logins != nullptr) {
        gchar* header = nullptr;  // owned by the request
        if (context->request == nullptr ||
            gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0) != GST_RTSP_OK) {
            header = nullptr;
        }
        const std::lock_guard lock(*self->mutex);
        // A lock-out is refused as a wrong login: RTSP has no status of its own for it.
        if (self->logins->check(peer_address(context), header ? header : "", Logins::Clock::now()) !=
            Logins::Verdict::allowed) {
            return FALSE;
        }
    }
    context->token = self->viewer;  // borrowed, as the base class does with its default token
    return TRUE;
}

void finalize(GObject* object) {
    auto* const self = reinterpret_cast<HtpasswdAuth*>(object);
    delete self->logins;
    delete self->mutex;
    gst_rtsp_token_unref(self->viewer);
    G_OBJECT_CLASS(htpasswd_auth_parent_class)->finalize(object);
}

void htpasswd_auth_class_init(HtpasswdAuthClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    GST_RTSP_AUTH_CLASS(klass)->authenticate = authenticate;
}

void htpasswd_auth_init(HtpasswdAuth* self) {
    self->logins = nullptr;
    self->mutex = new std::mutex;
    self->viewer = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
}

}  // namespace

GstRTSPAuth* make_rtsp_access(std::unique_ptr<Logins> logins, GTlsCertificate* certificate) {
    auto* const self = static_cast<HtpasswdAuth*>(g_object_new(htpasswd_auth_get_type(), nullptr));
    self->logins = logins.release();
    GstRTSPAuth* const auth = &self->parent;
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
    gst_rtsp_auth_set_realm(auth, "visicam");
    if (certificate) gst_rtsp_auth_set_tls_certificate(auth, certificate);
    return auth;
}

void replace_rtsp_users(GstRTSPAuth* auth, Htpasswd users) {
    auto* const self = reinterpret_cast<HtpasswdAuth*>(auth);
    const std::lock_guard lock(*self->mutex);
    if (self->logins != nullptr) self->logins->replaceUsers(std::move(users));
}
