// The event store on the streaming server's port, behind the server's access control (logins,
// CORS) like every route:
//   GET /api/events?label=&after=&before=&limit=   JSON list of events, newest first (default 50,
//                                                  at most 1000; events/event_query.h)
//   GET /api/events/<id>                            one event's JSON
//   GET /api/events/<id>/snapshot.jpg               its best snapshot (image/jpeg)
// Bad parameters or an id that is not one (events::safe_file_id, checked before any lookup)
// answer 400 with a one-line reason; unknown ids and other paths below /api/events 404; a
// database that cannot be read 503.
#pragma once

#include <string>

#include "events/event_store.h"
#include "stream/ws_server.h"

inline constexpr const char* kEventsPath = "/api/events";

// The reply for one request below kEventsPath (the route's handler; any thread).
HttpReply answer_events_request(const events::EventStore& store, const HttpRequest& request);

// Call once before WSServer::start; `store` must outlive the server's running time.
void serve_events(WSServer& server, const events::EventStore& store);
