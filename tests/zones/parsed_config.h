// What the zones tests share: a configuration from YAML text, and some class ids.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config_parser.h"
#include "postproc/output_decode.h"

namespace zones_test {

inline constexpr int kPerson = 0, kCar = 2, kDog = 16;

inline std::shared_ptr<const config::CameraConfig> parsed(const std::string& text) {
    config::ParseResult result = config::parse_camera_config(text, "test.yaml", label_file_map);
    EXPECT_TRUE(result.config) << result.error;
    return result.config;
}

}  // namespace zones_test
