# Install rules and the Debian package (cpack -G DEB in a Release build folder).
# The page is compiled into the program, so the program needs no asset files of its own.
include(GNUInstallDirs)

set(NX7_APP_ID com.velmora.NX7ControlPanel)
set(NX7_PACKAGING ${CMAKE_SOURCE_DIR}/packaging/linux)

# udev reads rules only from its own folder (pkg-config names it), never from under a
# user's prefix; an absolute folder, so `cmake --install` into /usr/local needs root for it.
pkg_get_variable(NX7_UDEVDIR udev udevdir)
if(NOT NX7_UDEVDIR)
  set(NX7_UDEVDIR /lib/udev)
  message(STATUS "pkg-config names no udev folder (Debian: install udev); udev rules go to ${NX7_UDEVDIR}/rules.d")
endif()
set(NX7_UDEV_RULES_DIR ${NX7_UDEVDIR}/rules.d CACHE PATH "Where the udev rules are installed")

install(TARGETS nx7-control-panel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${NX7_PACKAGING}/${NX7_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${NX7_PACKAGING}/${NX7_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${NX7_PACKAGING}/${NX7_APP_ID}.mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME ${NX7_APP_ID}.xml)
foreach(size 16 32 48 64 128 256)
  install(FILES ${NX7_PACKAGING}/icons/${NX7_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${NX7_APP_ID}.png)
endforeach()
install(FILES ${NX7_PACKAGING}/icons/${NX7_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${NX7_PACKAGING}/60-nx7-control-panel.rules DESTINATION ${NX7_UDEV_RULES_DIR})

configure_file(${NX7_PACKAGING}/nx7-control-panel.1 ${CMAKE_BINARY_DIR}/packaging/nx7-control-panel.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/nx7-control-panel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nx7-control-panel)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_CONTACT "Velmora <support@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control panel for the Velmora NX7 flat-field panel")
set(CPACK_PACKAGE_DESCRIPTION
    "Opens and closes the cover, sets the flat light and the dew heater, edits the settings and installs the firmware of a Velmora NX7 flat-field panel, over USB or through its Wi-Fi module. Runs in a desktop window or serves its page to a browser.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${NX7_PACKAGING}/postinst ${NX7_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
