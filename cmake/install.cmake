# Install rules and the Debian package (`make package`, CPack's DEB
# generator) for Linux: the three programs, the menu and autostart entries, the
# icon, AppStream metainfo, the firewall definitions and the manual pages. The
# files they come from are in packaging/linux.
include(GNUInstallDirs)

set(VESK_PKG_SRC ${CMAKE_SOURCE_DIR}/packaging/linux)
set(VESK_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
set(VESK_APP_ID app.vesk.desktop)
set(VESK_ICON_SIZES 16 22 24 32 48 64 128 256)

find_program(VESK_RSVG_CONVERT rsvg-convert)
find_program(VESK_GZIP gzip)
if(NOT VESK_RSVG_CONVERT OR NOT VESK_GZIP)
  message(FATAL_ERROR "rsvg-convert and gzip are needed for the icon and the manual pages: "
                      "run scripts/install-deps.sh")
endif()
# Debian's interpreter, which the project's Python scripts are written for.
set(VESK_PYTHON /usr/bin/python3)

# The PNG icon sizes, drawn from the one SVG.
set(icon_pngs)
foreach(size IN LISTS VESK_ICON_SIZES)
  set(png ${VESK_PKG_OUT}/icons/${size}x${size}/${VESK_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_PKG_OUT}/icons/${size}x${size}
    COMMAND ${VESK_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${VESK_PKG_SRC}/${VESK_APP_ID}.svg
    DEPENDS ${VESK_PKG_SRC}/${VESK_APP_ID}.svg
    VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()

# The three manual pages, from one description.
set(manpages)
foreach(prog vesk vesk-serve vesk-phone)
  list(APPEND manpages ${VESK_PKG_OUT}/man/${prog}.1.gz)
endforeach()
add_custom_command(
  OUTPUT ${manpages}
  COMMAND ${VESK_PYTHON} ${VESK_PKG_SRC}/manpages.py ${VESK_PKG_OUT}/man ${PROJECT_VERSION}
  DEPENDS ${VESK_PKG_SRC}/manpages.py
  VERBATIM)

add_custom_command(
  OUTPUT ${VESK_PKG_OUT}/changelog.gz
  COMMAND ${VESK_GZIP} -9nc ${VESK_PKG_SRC}/changelog > ${VESK_PKG_OUT}/changelog.gz
  DEPENDS ${VESK_PKG_SRC}/changelog)

add_custom_target(vesk-package-data ALL DEPENDS ${icon_pngs} ${manpages} ${VESK_PKG_OUT}/changelog.gz)

# Programs that face the network resolve every symbol at start, so that the
# relocations can all be read-only (lintian's hardening check).
foreach(prog vesk vesk-serve vesk-phone)
  target_link_options(${prog} PRIVATE LINKER:-z,now)
endforeach()
install(TARGETS vesk vesk-serve vesk-phone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VESK_PKG_SRC}/${VESK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The session and ufw look in /etc whatever the prefix.
install(FILES ${VESK_PKG_SRC}/${VESK_APP_ID}.autostart.desktop
        DESTINATION /etc/xdg/autostart RENAME ${VESK_APP_ID}.desktop)
install(FILES ${VESK_PKG_SRC}/${VESK_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS VESK_ICON_SIZES)
  install(FILES ${VESK_PKG_OUT}/icons/${size}x${size}/${VESK_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${VESK_PKG_SRC}/${VESK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Installed, not enabled: the user opens the port (README, "Install").
install(FILES ${VESK_PKG_SRC}/firewalld-vesk.xml DESTINATION lib/firewalld/services RENAME vesk.xml)
install(FILES ${VESK_PKG_SRC}/ufw-vesk DESTINATION /etc/ufw/applications.d
        RENAME vesk)
install(FILES ${manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VESK_PKG_SRC}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vesk)
# The copyright file names the Inter release embedded, which is the one of the
# fonts-inter that built the package (each Debian release has its own).
execute_process(COMMAND dpkg-query -W -f=\${Version} fonts-inter
                OUTPUT_VARIABLE VESK_INTER_DEB_VERSION RESULT_VARIABLE inter_rc ERROR_QUIET)
if(NOT inter_rc EQUAL 0 OR VESK_INTER_DEB_VERSION STREQUAL "")
  message(FATAL_ERROR "fonts-inter is not installed: run scripts/install-deps.sh")
endif()
# 4.0~beta7+ds-1 is Inter 4.0 beta 7, 4.1+ds-1 is Inter 4.1.
string(REGEX REPLACE "[+-].*" "" VESK_INTER_VERSION "${VESK_INTER_DEB_VERSION}")
string(REPLACE "~beta" " beta " VESK_INTER_VERSION "${VESK_INTER_VERSION}")
# Its years as fonts-inter's own copyright file gives them.
file(STRINGS /usr/share/doc/fonts-inter/copyright VESK_INTER_COPYRIGHT
     REGEX "^Copyright: .*Inter Project Authors" LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright: *" "" VESK_INTER_COPYRIGHT "${VESK_INTER_COPYRIGHT}")
if(VESK_INTER_COPYRIGHT STREQUAL "")
  message(FATAL_ERROR "/usr/share/doc/fonts-inter/copyright names no Inter Project Authors")
endif()
configure_file(${VESK_PKG_SRC}/copyright ${VESK_PKG_OUT}/copyright @ONLY)
install(FILES ${VESK_PKG_OUT}/copyright ${VESK_PKG_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "Vesk developers")
set(CPACK_PACKAGE_CONTACT "Vesk developers <dev@vesk.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share clipboard text with Android phones on the local network")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Vesk shares clipboard text between the computer and the user's Android phones\n"
    "on the same local network. A phone is paired once, by QR code or by a one-time\n"
    "pairing code; then text copied on either side is ready to paste on the other.\n"
    "Every message is end-to-end encrypted, and texts that a password manager marks\n"
    "as sensitive never leave the computer.\n"
    "\n"
    "Vesk lives in the notification area and starts with the graphical session.\n"
    "The package also holds vesk-serve, a headless host, and vesk-phone, a\n"
    "reference phone client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# A package is built for the Debian release it is built on (its libraries'
# versions, its Inter): the file name says which, vesk_0.1.0_debian12_amd64.deb.
file(STRINGS /etc/os-release VESK_OS_RELEASE REGEX "^VERSION_ID=")
string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" VESK_DEBIAN_RELEASE "${VESK_OS_RELEASE}")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VESK_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_DEBIAN_FILE_NAME
    "vesk_${PROJECT_VERSION}_debian${VESK_DEBIAN_RELEASE}_${VESK_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vesk.app/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A Secret Service keeps the key across restarts (without one every run has a
# key of its own); the firewall definitions serve whichever firewall is used.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, firewalld | ufw")
# On a Wayland session without Xwayland the windows and the tray need Qt's
# Wayland platform; with Xwayland they run through it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VESK_PKG_SRC}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
