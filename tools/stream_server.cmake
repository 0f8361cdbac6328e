# visicam_stream_server: RTSP (H.264) and HTTP (MJPEG, or plain text) sources of the simulated
# scene on 127.0.0.1, for the network camera's tests and benchmarks. Built where GStreamer's RTSP
# server and libsoup are installed (scripts/install-deps.sh installs them).
if(NOT VISICAM_BOARD)
  pkg_check_modules(STREAM_SERVER_DEPS IMPORTED_TARGET
    gstreamer-1.0 gstreamer-app-1.0 gstreamer-rtsp-server-1.0 libsoup-3.0)
  if(STREAM_SERVER_DEPS_FOUND)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/stream_server)
    # Linked as an object into every program that runs GStreamer under ThreadSanitizer.
    add_library(gstreamer_tsan_options OBJECT ${dir}/tsan_options.cpp)
    add_executable(visicam_stream_server
      ${dir}/stream_server_main.cpp ${dir}/scene_feed.cpp ${dir}/rtsp_scene.cpp ${dir}/http_scene.cpp
      $<TARGET_OBJECTS:gstreamer_tsan_options>)
    target_link_libraries(visicam_stream_server PRIVATE
      simcamera PkgConfig::STREAM_SERVER_DEPS opencv_core opencv_imgproc opencv_imgcodecs)
  endif()
endif()
