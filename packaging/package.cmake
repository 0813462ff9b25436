# The Debian package (`make package`): the program, its desktop entry and its icons.
# The entry is named by the application identifier, and the window's class is the
# same identifier, so the desktop groups the window under the entry's icon.

include(GNUInstallDirs)

set(app_identifier com.corvelin.dozez-udirur)

install(TARGETS corvelin-dozez-udirur RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/${app_identifier}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# icons/ file -> hicolor theme directory
foreach(pair "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:128x128@2")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${app_identifier}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvelin-dozez-udirur)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvelin")
set(CPACK_PACKAGE_CONTACT "Corvelin")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvelin Dozez Udirur")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvelin")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The build is optimised and keeps its debug information for developers (72 MB);
# the package installs the same program stripped (about 3 MB).
set(CPACK_STRIP_FILES ON)
# The libraries the program links (GTK, WebKitGTK, libsodium, ...) become the
# package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
