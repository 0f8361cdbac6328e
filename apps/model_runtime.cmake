# The model runtime wrapper over the graph-executor runtime (the simulated board's stand-in, or
# the board's own library in a board build).
add_library(model_runtime STATIC ${CMAKE_CURRENT_SOURCE_DIR}/LumoTarvoRuntimeWrapper.cpp)
target_link_libraries(model_runtime PUBLIC graph_runtime)
