# `cmake --install` lays out the board image: the three programs, the viewer page and the systemd
# units (the daemon's, one streaming application per camera, the local-display application) with
# the small start wrapper of the per-camera unit. The units name the programs by their installed
# paths, so they are written at install time, when the prefix (cmake --install --prefix) is known.
install(TARGETS app_visicam app_visicam_local tessel_daemon RUNTIME DESTINATION bin)
# The model tool (PC builds only: it packs the simulated board's operator library, which goes
# beside the per-camera wrapper, where the installed tool looks for it).
if(TARGET visicam_model)
  install(TARGETS visicam_model RUNTIME DESTINATION bin)
  install(TARGETS visicam_operator_library LIBRARY DESTINATION lib/visicam)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/viewer/index.html DESTINATION share/visicam/viewer)
# What the units name as their documentation.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/visicam)

set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
install(CODE "
  set(VISICAM_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  set(VISICAM_INSTALL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/share/visicam\")
  set(VISICAM_INSTALL_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/lib/visicam\")
  foreach(name tessel_daemon.service app_visicam@.service app_visicam_local.service app_visicam-instance)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${name}.in\" \"${packaging_out}/\${name}\" @ONLY)
  endforeach()")
install(FILES ${packaging_out}/tessel_daemon.service ${packaging_out}/app_visicam@.service
              ${packaging_out}/app_visicam_local.service
        DESTINATION lib/systemd/system)
install(PROGRAMS ${packaging_out}/app_visicam-instance DESTINATION lib/visicam)
