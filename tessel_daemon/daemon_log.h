// The daemon's one log form, on standard error, flushed per line:
//   [INFO] <source file>:<line> - <message>
// Errors and warnings use it too. Each line is written with one stdio call, so lines from
// different threads never interleave.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace tessel {

template <typename... Parts>
void log_line(const char* file, int line, const Parts&... parts) {
    std::ostringstream out;
    out << "[INFO] " << file << ':' << line << " - ";
    (out << ... << parts);
    out << '\n';
    const std::string text = out.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tessel

#define TESSEL_LOG(...) ::tessel::log_line(__FILE__, __LINE__, __VA_ARGS__)
