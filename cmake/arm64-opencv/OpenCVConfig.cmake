# OpenCV for the arm64 cross build. Debian ships OpenCV's CMake package only with libopencv-dev,
# which exists for one architecture at a time; the arm64 modules are installed as multiarch
# libraries (some unpacked beside them, see scripts/install-deps.sh). This file offers the same
# imported targets (opencv_core, opencv_imgproc, ...) over those libraries.
set(OpenCV_VERSION 4.6.0)
set(OpenCV_VERSION_MAJOR 4)
set(OpenCV_VERSION_MINOR 6)
set(OpenCV_VERSION_PATCH 0)
set(OpenCV_SOVERSION 406)

find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 NO_CACHE)
find_path(OpenCV_CONFIG_INCLUDE_DIR opencv2/cvconfig.h PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE}/opencv4 NO_CACHE)
set(OpenCV_INCLUDE_DIRS ${OpenCV_INCLUDE_DIR} ${OpenCV_CONFIG_INCLUDE_DIR})

# Which module needs which: enough for the modules this project uses.
set(_opencv_needs_imgproc core)
set(_opencv_needs_imgcodecs core imgproc)
set(_opencv_needs_videoio core imgproc imgcodecs)
set(_opencv_needs_dnn core imgproc)
set(_opencv_needs_video core imgproc)

# The modules asked for, after the ones they need.
set(_opencv_modules)
foreach(_module IN LISTS OpenCV_FIND_COMPONENTS)
  list(APPEND _opencv_modules ${_opencv_needs_${_module}} ${_module})
endforeach()
list(REMOVE_DUPLICATES _opencv_modules)

set(OpenCV_FOUND TRUE)
set(OpenCV_LIBS)
foreach(_module IN LISTS _opencv_modules)
  set(_target opencv_${_module})
  if(NOT TARGET ${_target})
    find_library(_opencv_library NAMES libopencv_${_module}.so.${OpenCV_SOVERSION} NO_CACHE)
    if(NOT _opencv_library)
      set(OpenCV_FOUND FALSE)
      set(OpenCV_NOT_FOUND_MESSAGE "arm64 library of OpenCV module ${_module} not found")
      break()
    endif()
    add_library(${_target} SHARED IMPORTED)
    set_target_properties(${_target} PROPERTIES
      IMPORTED_LOCATION ${_opencv_library}
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}")
    foreach(_needed IN LISTS _opencv_needs_${_module})
      set_property(TARGET ${_target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES opencv_${_needed})
    endforeach()
    unset(_opencv_library)
  endif()
  list(APPEND OpenCV_LIBS ${_target})
endforeach()
