#pragma once
// Makes a logger that writes "[level] message" lines into a string the default logger for
// the lifetime of the object, restoring the previous default afterwards.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

class log_capture {
public:
    log_capture() : previous_(spdlog::default_logger()) {
        auto logger =
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(text_));
        logger->set_pattern("[%l] %v");
        spdlog::set_default_logger(std::move(logger));
    }
    ~log_capture() { spdlog::set_default_logger(previous_); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string take() {
        std::string t = text_.str();
        text_.str("");
        return t;
    }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::logger> previous_;
};
