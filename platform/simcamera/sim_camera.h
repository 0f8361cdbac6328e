// The simulated UVC cameras behind "/dev/videoN", configured by VISICAM_SIM_CAMERAS (see
// camera_config.h; default: one "scene" camera). Scene frames and their ground truth: scene.h;
// scripted scenarios with object ids (scenario:PATH): scenario.h.
// VISICAM_SIM_SCENE_TRUTH=FILE makes every scene and scenario camera append one JSON line per
// delivered frame (scene::truth_json, scenario::truth_json); the frame number is the sequence
// field of the dequeued buffer.
// A list that cannot be understood (including a faulty scenario file) leaves no node at all and
// is reported on stderr as "[SIM] VISICAM_SIM_CAMERAS: <fault>", once per different fault.
#pragma once

#include <memory>

#include "platform/simcore/sim_device.h"

namespace sim {

// The camera node /dev/video<index>, or null with errno ENOENT when there is none (EIO when its
// picture file cannot be read).
std::shared_ptr<SimDevice> open_camera(int index);

}  // namespace sim
