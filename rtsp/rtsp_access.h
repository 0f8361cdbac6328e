#pragma once
// Who may watch the RTSP stream: the same htpasswd logins as the WebSocket port (Basic
// credentials checked by stream/logins.h, with its lock-out of addresses that guess, so no
// password is kept in clear) and, with a certificate, RTSPS. A refused request gets 401 with a
// Basic challenge.

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <optional>
#include <string>

#include "stream/logins.h"

// The role the stream's factory grants access to; every admitted client gets it.
inline constexpr const char* kViewerRole = "viewer";

// An authority for the server: `logins` null lets everyone in; `certificate` null keeps the port
// plain. Returns a new reference.
GstRTSPAuth* make_rtsp_access(std::unique_ptr<Logins> logins, GTlsCertificate* certificate);

// Any thread: `users` for an authority made with logins (remembered logins are forgotten,
// lock-outs stay). Nothing for one made without.
void replace_rtsp_users(GstRTSPAuth* auth, Htpasswd users);
