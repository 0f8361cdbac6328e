#pragma once
// libwebsockets' own error and warning lines on stderr, without floods. The library logs some
// failures once per attempt: with the process out of descriptors, "accept: errno 24" about 30
// times a second for as long as it lasts; a stream of malformed requests, one warning each.
// Here a line is printed when it differs from the last one printed, so a repeating failure is
// one line; after a connection is accepted again, the next failure is news and is printed.

#include <optional>
#include <string>
#include <string_view>

// Routes the library's errors and warnings through the filter (process-wide, like the
// library's logging itself). Any thread; calling it again changes nothing.
void library_log_install();
// A connection was accepted: a failure to accept, if one was reported, is over (service thread).
void library_log_connection_accepted();
// What the filter does with one line of the library: the text to print (with a trailing
// newline), or nothing when it repeats. Exposed for the filter's tests.
std::optional<std::string> library_log_filter(std::string_view line);
