/*
 * Each new configuration is built completely before the mutex is taken, so readers wait only for a
 * pointer swap and never for file reading. load stores the path and labels that at_decode reuses
 * for each reload.
 */
#include "config/active_config.h"

#include <utility>

#include "config/config_parser.h"

namespace config {

std::optional<std::string> ActiveConfig::load(std::string path, std::span<const std::string> labels) {
    path_ = std::move(path);
    labels_.assign(labels.begin(), labels.end());
    std::shared_ptr<const CameraConfig> loaded =
        std::make_shared<const CameraConfig>(CameraConfig::defaults(labels_.size()));
    std::optional<std::string> error;
    if (!path_.empty()) {
        ParseResult result = load_camera_config(path_, labels_);
        if (result.config)
            loaded = std::move(result.config);
        else
            error = std::move(result.error);
    }
    const std::lock_guard lock(mutex_);
    config_ = std::move(loaded);
    return error;
}

std::shared_ptr<const CameraConfig> ActiveConfig::at_decode(const LineSink& print) {
    // The exchange clears the request before the file is read, so a request arriving during the
    // read is kept for the next decode. Several requests before one decode cost one reload.
    if (!reload_requested_.exchange(false, std::memory_order_acq_rel)) return current();
    if (path_.empty()) {
        print("[CONFIG] no configuration file (VISICAM_CONFIG is not set); nothing to reload");
        return current();
    }
    ParseResult result = load_camera_config(path_, labels_);
    if (!result.config) {
        print("[CONFIG] " + result.error + "; keeping the running configuration");
        return current();
    }
    print("[CONFIG] reloaded " + path_ + ": " + summary(*result.config, labels_));
    // current() takes this same non-recursive mutex, so calling it from here would deadlock.
    const std::lock_guard lock(mutex_);
    config_ = std::move(result.config);
    return config_;
}

std::shared_ptr<const CameraConfig> ActiveConfig::current() const {
    const std::lock_guard lock(mutex_);
    return config_;
}

}  // namespace config
