# `cmake --install` lays out the board image: the three programs, the viewer page and the
# daemon's systemd unit, nothing else. The unit names the program by its installed path, so it is
# written at install time, when the prefix (cmake --install --prefix) is known.
install(TARGETS app_visicam app_visicam_local tessel_daemon RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/viewer/index.html DESTINATION share/visicam/viewer)

set(unit_template ${CMAKE_SOURCE_DIR}/packaging/tessel_daemon.service.in)
set(unit_file ${CMAKE_BINARY_DIR}/packaging/tessel_daemon.service)
install(CODE "
  set(VISICAM_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(\"${unit_template}\" \"${unit_file}\" @ONLY)")
install(FILES ${unit_file} DESTINATION lib/systemd/system)
