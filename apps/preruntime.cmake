# The pre-processing runtime: loads the bundle and runs it through the accelerator's driver; and
# the start-up check that its output fits the network's input.
add_library(preruntime STATIC ${CMAKE_CURRENT_SOURCE_DIR}/PreRuntimeHalvar.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/input_size_check.cpp)
target_link_libraries(preruntime PUBLIC device)
