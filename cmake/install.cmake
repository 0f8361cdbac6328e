# `cmake --install` lays out the board image: the three programs, the viewer page and the systemd
# units (the daemon's, one streaming application per camera, the local-display application) with
# the small start wrapper of the per-camera unit and the check of the settings files' modes, the
# applications' user and groups (sysusers.d), the link to the daemon's socket (tmpfiles.d) and the
# accelerator's node for group tessel (udev).
# The units name the programs by their installed paths, so they are written at install time, when
# the prefix (cmake --install --prefix) is known.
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
# A camera's configuration file to start from (/etc/visicam/cam<N>.yaml, VISICAM_CONFIG).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/cam0.yaml.example DESTINATION share/visicam)

# The applications' units let through only the device nodes they open, and the applications' user
# reaches the accelerator's node through group tessel (a udev rule). The board's own libraries (the
# contiguous-memory manager) may open nodes of their own: name them here, a ;-list of paths; they
# get the same.
set(VISICAM_BOARD_DEVICES "" CACHE STRING "Device nodes the board's own libraries open (paths, a ;-list)")
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(board_device_allow "")
set(board_device_rules "")
foreach(node IN LISTS VISICAM_BOARD_DEVICES)
  get_filename_component(kernel_name "${node}" NAME)
  string(APPEND board_device_allow "DeviceAllow=${node} rw\n")
  string(APPEND board_device_rules "KERNEL==\"${kernel_name}\", GROUP=\"tessel\", MODE=\"0660\"\n")
endforeach()
file(WRITE ${packaging_out}/board_device_allow.txt "${board_device_allow}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/60-tessel.rules.in ${packaging_out}/60-tessel.rules @ONLY)
install(CODE "
  file(READ \"${packaging_out}/board_device_allow.txt\" VISICAM_BOARD_DEVICE_ALLOW)
  set(VISICAM_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  set(VISICAM_INSTALL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/share/visicam\")
  set(VISICAM_INSTALL_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/lib/visicam\")
  foreach(name tessel_daemon.service app_visicam@.service app_visicam_local.service app_visicam-instance)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${name}.in\" \"${packaging_out}/\${name}\" @ONLY)
  endforeach()")
install(FILES ${packaging_out}/tessel_daemon.service ${packaging_out}/app_visicam@.service
              ${packaging_out}/app_visicam_local.service
        DESTINATION lib/systemd/system)
install(PROGRAMS ${packaging_out}/app_visicam-instance ${CMAKE_SOURCE_DIR}/packaging/app_visicam-settings-check
        DESTINATION lib/visicam)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/visicam.sysusers DESTINATION lib/sysusers.d RENAME visicam.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessel.tmpfiles DESTINATION lib/tmpfiles.d RENAME tessel.conf)
install(FILES ${packaging_out}/60-tessel.rules DESTINATION lib/udev/rules.d)
