# The pre-processing runtime: loads the bundle and runs it through the accelerator's driver.
add_library(preruntime STATIC ${CMAKE_CURRENT_SOURCE_DIR}/PreRuntimeHalvar.cpp)
target_link_libraries(preruntime PUBLIC device)
