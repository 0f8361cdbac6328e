#pragma once
// The way our loaders and settings readers give up: false, and the one-line reason for whoever
// asked for one (`problem` may be null).

#include <string>
#include <utility>

inline bool fail(std::string* problem, std::string text) {
    if (problem != nullptr) *problem = std::move(text);
    return false;
}
