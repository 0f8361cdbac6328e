# The one version string of a build, worked out when the build is configured: the project's
# version and, in a git checkout, the commit it was built from ("1.0.0+g06c01ab"; ".dirty" when
# tracked files had changes). /api/stats and /metrics report it and the Debian package carries it,
# so a running program and the package it came from can be matched. Characters outside
# [A-Za-z0-9.+~] never reach it, so it is always a valid Debian version.
set(VISICAM_VERSION "${PROJECT_VERSION}")
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE visicam_commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE visicam_commit_result
  ERROR_QUIET)
if(visicam_commit_result EQUAL 0 AND NOT visicam_commit STREQUAL "")
  string(APPEND VISICAM_VERSION "+g${visicam_commit}")
  execute_process(
    COMMAND git status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE visicam_changes
    ERROR_QUIET)
  if(NOT visicam_changes STREQUAL "")
    string(APPEND VISICAM_VERSION ".dirty")
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." VISICAM_VERSION "${VISICAM_VERSION}")
