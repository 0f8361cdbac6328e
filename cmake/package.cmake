# The Debian package `visicam`, written by CPack's DEB generator from what `cmake --install` lays
# out, plus the settings file /etc/default/app_visicam (a conffile) and the maintainer scripts.
# scripts/package.sh runs it; it passes the package's dependencies, which dpkg-shlibdeps works out
# from the libraries the installed programs link (CPACK_DEBIAN_PACKAGE_DEPENDS).

# Only the package carries files under /etc: a plain `cmake --install` into a staging folder must
# not write into the build machine's /etc.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/app_visicam.default
        DESTINATION /etc/default RENAME app_visicam
        PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT package_config EXCLUDE_FROM_ALL)

# Debian's documentation of a native package: the changelog (compressed, as policy asks) and the
# copyright file.
set(deb_doc ${CMAKE_BINARY_DIR}/packaging/doc)
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in ${deb_doc}/changelog @ONLY)
add_custom_command(
  OUTPUT ${deb_doc}/changelog.gz
  COMMAND gzip -9nkf ${deb_doc}/changelog
  DEPENDS ${deb_doc}/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(package_changelog ALL DEPENDS ${deb_doc}/changelog.gz)
install(FILES ${deb_doc}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/deb/copyright
        DESTINATION share/doc/visicam COMPONENT package_config EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME visicam)
set(CPACK_PACKAGE_VERSION "${VISICAM_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "visicam developers <developers@visicam.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time object detection on the Halvar board's Tarvo-AI accelerator")
set(CPACK_PACKAGE_DESCRIPTION
    "A USB or network camera's frames are pre-processed and run through a YOLOv6\n\
network on the accelerator; the annotated picture and the detections go to\n\
browsers over WebSocket (app_visicam) or to a Wayland window\n\
(app_visicam_local). tessel_daemon shares the one accelerator between\n\
programs. Includes the systemd units and the model tool.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://visicam.invalid/")
# visicam_<version>_<architecture>.deb; a cross build names the board's architecture, a native one
# leaves it to dpkg.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

# Everything in one package, the settings file included.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package_config)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)

set(deb_scripts ${CMAKE_SOURCE_DIR}/packaging/deb)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${deb_scripts}/postinst ${deb_scripts}/prerm ${deb_scripts}/postrm ${deb_scripts}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
