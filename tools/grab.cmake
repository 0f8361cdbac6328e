# visicam_grab N OUTDIR: N camera frames as PNG files, through the application's camera code.
add_executable(visicam_grab ${CMAKE_CURRENT_SOURCE_DIR}/grab/grab_main.cpp)
target_link_libraries(visicam_grab PRIVATE camera opencv_core opencv_imgproc opencv_imgcodecs)
