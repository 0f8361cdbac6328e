/*
 * Answers HTTP requests about stored events, only reading from the store. The path picks the
 * reply: the bare base path lists events, an id alone gives that event's record as JSON, and an id
 * followed by the snapshot name gives the image bytes. Each refusal or failed lookup becomes a
 * one-line plain text reply with its status, and nothing is kept between requests.
 */
#include "app/events_routes.h"

#include <fstream>
#include <iterator>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "events/event_query.h"
#include "events/snapshot_file.h"
#include "text/outside_text.h"

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr std::string_view kSnapshotName = "snapshot.jpg";

HttpReply text_reply(int status, std::string_view line) {
    // The reason may quote what the client sent: one line, valid UTF-8.
    return HttpReply{status, outside_text::one_line(line) + "\n", kText};
}

std::string json_text(const nlohmann::json& j) {
    // Invalid UTF-8 in a stored string comes out as U+FFFD; the library's default handler would
    // throw from the route handler instead.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpReply list_events(const events::EventStore& store, const HttpRequest& request) {
    const auto query = events::parse_event_query(request.query);
    if (const auto* bad = std::get_if<std::string>(&query)) return text_reply(400, *bad);
    const auto listed = store.list(std::get<events::EventQuery>(query));
    if (const auto* failed = std::get_if<std::string>(&listed)) {
        return text_reply(503, "the event store cannot be read: " + *failed);
    }
    nlohmann::json list = nlohmann::json::array();
    for (const events::EventRecord& record : std::get<std::vector<events::EventRecord>>(listed)) {
        list.push_back(events::to_json(record));
    }
    return HttpReply{200, json_text(list), kJson};
}

HttpReply snapshot_of(const events::EventStore& store, const std::string& id) {
    const std::optional<std::string> path = store.snapshot_path(id);
    if (!path) return text_reply(404, "no snapshot of event " + id);
    // Retention may have removed it since the lookup.
    std::ifstream file(*path, std::ios::binary);
    if (!file.is_open()) return text_reply(404, "no snapshot of event " + id);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that opens but yields no bytes counts as absent, so the client never gets an empty
    // image with status 200.
    if (bytes.empty()) return text_reply(404, "no snapshot of event " + id);
    return HttpReply{200, std::move(bytes), "image/jpeg"};
}

}  // namespace

HttpReply answer_events_request(const events::EventStore& store, const HttpRequest& request) {
    const std::string_view path = request.path;
    const std::string_view base = kEventsPath;
    if (path == base) return list_events(store, request);
    // The base has 11 characters: "/api/events/" (12) fails the size test for want of an id,
    // "/api/eventsABC" the slash test. The size test comes first, which keeps the index in range.
    if (!path.starts_with(base) || path.size() <= base.size() + 1 || path[base.size()] != '/') {
        return text_reply(404, "not found");
    }
    const std::string_view rest = path.substr(base.size() + 1);
    const size_t slash = rest.find('/');
    const std::string id(rest.substr(0, slash));
    // Without a slash the id is all of `rest`. "ab/" also leaves an empty tail, but its slash was
    // found, so it ends in the 404 below and not in the record.
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!events::safe_file_id(id)) return text_reply(400, "'" + id + "' is not an event id");
    if (slash == std::string_view::npos) {
        if (!request.query.empty()) return text_reply(400, "an event takes no parameters");
        const std::optional<events::EventRecord> record = store.get(id);
        if (!record) return text_reply(404, "no event " + id);
        return HttpReply{200, json_text(events::to_json(*record)), kJson};
    }
    if (tail != kSnapshotName) return text_reply(404, "not found");
    return snapshot_of(store, id);
}

void serve_events(WSServer& server, const events::EventStore& store) {
    server.setPrefixRoute(kEventsPath, kJson,
                          [&store](const HttpRequest& request) { return answer_events_request(store, request); });
}
