# The pre-processing bundle writer: a library for the model-directory tool and a command.
add_library(preprocess_bundle STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bundle/preprocess_bundle.cpp)
add_executable(visicam_bundle ${CMAKE_CURRENT_SOURCE_DIR}/bundle/visicam_bundle.cpp)
target_link_libraries(visicam_bundle PRIVATE preprocess_bundle)
