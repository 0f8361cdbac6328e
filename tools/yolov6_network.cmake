# Full-size YOLOv6 networks with generated weights (tools/yolov6_network), for the tests and the
# measurements of the application with a real-size network. Not part of the default build: the
# generator computes every layer once in numpy to calibrate the heads (seconds per network).
set(yolov6_generator ${CMAKE_CURRENT_SOURCE_DIR}/yolov6_network/generate_yolov6_network.py)
set(VISICAM_YOLOV6_DIR ${CMAKE_BINARY_DIR}/models/yolov6 CACHE INTERNAL "Generated YOLOv6 networks")
set(yolov6_files)
set(yolov6s_files)
# name: generator options
foreach(variant "yolov6n:" "yolov6n_dfl:--dfl" "yolov6n_fp16:--float16" "yolov6s:--size s")
  string(REPLACE ":" ";" parts "${variant}")
  list(GET parts 0 name)
  list(LENGTH parts count)
  set(options)
  if(count GREATER 1)
    list(GET parts 1 option_text)
    separate_arguments(options UNIX_COMMAND "${option_text}")
  endif()
  set(single ${VISICAM_YOLOV6_DIR}/${name}.onnx)
  set(six ${VISICAM_YOLOV6_DIR}/${name}_six.onnx)
  add_custom_command(
    OUTPUT ${single} ${six}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VISICAM_YOLOV6_DIR}
    COMMAND /usr/bin/python3 ${yolov6_generator} ${options} --single ${single} --six ${six}
    DEPENDS ${yolov6_generator}
    COMMENT "Generating the ${name} network")
  if(name STREQUAL "yolov6s")
    list(APPEND yolov6s_files ${single} ${six})
  else()
    list(APPEND yolov6_files ${single} ${six})
  endif()
endforeach()
# The n networks the tests use; the s network (four times the work) for measurements only.
add_custom_target(yolov6_networks DEPENDS ${yolov6_files})
add_custom_target(yolov6s_network DEPENDS ${yolov6s_files})
