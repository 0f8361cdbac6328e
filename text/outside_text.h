// Text that comes from outside the program (a camera's error messages, addresses and names from
// the environment) on its way into our own output: the console, the log file, JSON and the
// Prometheus text. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace outside_text {

// `text` as valid UTF-8: each byte that does not belong to a valid sequence (and each NUL)
// becomes U+FFFD, so that JSON and Prometheus writers take it and a terminal shows it plainly.
std::string valid_utf8(std::string_view text);

// valid_utf8(text) on one line that cannot steer a terminal: every control character (C0 with
// line feed, carriage return, tab and ESC; DEL; C1) and the Unicode line and paragraph
// separators written as an escape: \n, \r, \t, else \xHH (C0 and DEL) or \uHHHH. For every line
// that quotes text from outside, so that it cannot forge further lines or recolour the screen.
std::string one_line(std::string_view text);

}  // namespace outside_text
