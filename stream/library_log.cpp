#include "stream/library_log.h"

#include <libwebsockets.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::mutex log_mutex;
std::string last_line;        // log_mutex: the last line printed, without its line end
bool accept_failing = false;  // log_mutex: the last line printed was a failed accept

constexpr std::string_view kAcceptFailure = "accept: errno";

void emit(int /*level*/, const char* line) {
    if (const auto shown = library_log_filter(line == nullptr ? "" : line)) std::fputs(shown->c_str(), stderr);
}

}  // namespace

std::optional<std::string> library_log_filter(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::lock_guard lock(log_mutex);
    if (text == last_line) return std::nullopt;
    last_line.assign(text);
    accept_failing = text.find(kAcceptFailure) != std::string_view::npos;
    // Named, so that a reader of the program's log knows where the line comes from.
    return "[libwebsockets] " + last_line + (accept_failing ? " (repeats are not shown)\n" : "\n");
}

void library_log_connection_accepted() {
    const std::lock_guard lock(log_mutex);
    if (!accept_failing) return;
    accept_failing = false;
    last_line.clear();
    std::fputs("[libwebsockets] accepting connections again\n", stderr);
}

void library_log_install() {
    lws_set_log_level(LLL_ERR | LLL_WARN, emit);
}
