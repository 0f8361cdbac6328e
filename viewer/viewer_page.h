#pragma once
// The browser viewer (viewer/index.html), compiled into the program so that the streaming
// server can hand it out without touching the file system.

#include <string_view>

std::string_view viewer_page();
