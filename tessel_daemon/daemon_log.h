// The daemon's one log form, on standard error, flushed per write:
//   [INFO] <source file>:<line> - <message>
// Errors and warnings use it too. A message is made of strings and integers (in decimal). Lines
// are written whole, one or a batch of them with one stdio call, so lines from different threads
// never interleave. Lines are formatted without streams: a turn logs several of them, and their
// cost is part of every turn.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdio>
#include <string>
#include <string_view>

namespace tessel {

namespace log_format {

inline void append(std::string& text, std::string_view part) {
    text.append(part);
}

template <std::integral Number>
requires(!std::same_as<Number, bool> && !std::same_as<Number, char>) void append(std::string& text, Number number) {
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

}  // namespace log_format

// Appends one whole line of the log form to `text`.
template <typename... Parts>
void append_log_line(std::string& text, const char* file, int line, const Parts&... parts) {
    text += "[INFO] ";
    text += file;
    text += ':';
    log_format::append(text, line);
    text += " - ";
    (log_format::append(text, parts), ...);
    text += '\n';
}

// Writes whole lines with one stdio call and flushes them.
inline void write_log(std::string_view lines) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

template <typename... Parts>
void log_line(const char* file, int line, const Parts&... parts) {
    std::string text;
    append_log_line(text, file, line, parts...);
    write_log(text);
}

// Lines held back and written together, at the latest when the batch goes: a thread that logs
// several lines in one step under a lock (which orders them among all threads' lines) writes
// them with one call at the end of the step, after the work that others wait for.
class LogBatch {
public:
    LogBatch() = default;
    ~LogBatch() { write(); }
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

    template <typename... Parts>
    void add(const char* file, int line, const Parts&... parts) {
        append_log_line(lines_, file, line, parts...);
    }
    // Writes the lines held so far (before anything that logs directly).
    void write() {
        if (lines_.empty()) return;
        write_log(lines_);
        lines_.clear();
    }

private:
    std::string lines_;
};

}  // namespace tessel

#define TESSEL_LOG(...) ::tessel::log_line(__FILE__, __LINE__, __VA_ARGS__)
#define TESSEL_LOG_TO(batch, ...) (batch).add(__FILE__, __LINE__, __VA_ARGS__)
