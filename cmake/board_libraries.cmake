# The board's own libraries for a VISICAM_BOARD=ON build, named by cache variables: the
# contiguous-memory manager (the mmngr_ functions) and the graph-executor runtime. They become the
# targets `mmngr` and `graph_runtime`, which the simulated board defines in a PC build.
set(VISICAM_MMNGR_LIBRARY "" CACHE FILEPATH "The board's contiguous-memory manager library")
set(VISICAM_MMNGR_INCLUDE_DIR "" CACHE PATH "Folder of the contiguous-memory manager's headers, if any")
set(VISICAM_GRAPH_RUNTIME_LIBRARY "" CACHE FILEPATH "The board's graph-executor runtime library")
set(VISICAM_GRAPH_RUNTIME_INCLUDE_DIR "" CACHE PATH "Folder holding the runtime's tvm/runtime/ headers")

function(visicam_board_library target library include_dir)
  if(NOT EXISTS "${${library}}")
    message(FATAL_ERROR "VISICAM_BOARD=ON needs ${library}: the board's library file (now \"${${library}}\")")
  endif()
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${library}}")
  if(${include_dir})
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${${include_dir}}")
  endif()
endfunction()

visicam_board_library(mmngr VISICAM_MMNGR_LIBRARY VISICAM_MMNGR_INCLUDE_DIR)
visicam_board_library(graph_runtime VISICAM_GRAPH_RUNTIME_LIBRARY VISICAM_GRAPH_RUNTIME_INCLUDE_DIR)
if(NOT VISICAM_GRAPH_RUNTIME_INCLUDE_DIR)
  message(FATAL_ERROR "VISICAM_BOARD=ON needs VISICAM_GRAPH_RUNTIME_INCLUDE_DIR: the folder holding tvm/runtime/")
endif()
