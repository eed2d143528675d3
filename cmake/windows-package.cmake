# The Windows program as it is installed and shipped, for the mingw-w64 build
# against a sysroot (scripts/windows-sysroot.sh): vesk.exe with the Qt, OpenSSL,
# libqrencode and mingw runtime DLLs beside it, Qt's windows platform plugin,
# and an NSIS installer (cpack -G NSIS) with a Start-menu entry, an uninstaller
# and a Windows Firewall rule for vesk.exe.
set(sysroot ${VESK_MINGW_SYSROOT})
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
set(runtime_dlls
  ${sysroot}/bin/Qt6Core.dll ${sysroot}/bin/Qt6Gui.dll ${sysroot}/bin/Qt6Widgets.dll
  ${sysroot}/bin/libcrypto-3-x64.dll ${sysroot}/bin/libqrencode.dll
  ${libstdcxx} ${libgcc} /usr/${VESK_MINGW_TRIPLE}/lib/libwinpthread-1.dll)
foreach(dll IN LISTS runtime_dlls)
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "${dll} is missing: the Windows package cannot be made")
  endif()
endforeach()

# The installer packs what `make windows` built; it builds nothing more.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS vesk RUNTIME DESTINATION bin)
install(FILES ${runtime_dlls} DESTINATION bin)
install(FILES ${sysroot}/plugins/platforms/qwindows.dll DESTINATION bin/platforms)
install(FILES ${sysroot}/plugins/styles/qwindowsvistastyle.dll DESTINATION bin/styles)
# Qt finds its plugins beside the program.
file(WRITE ${CMAKE_BINARY_DIR}/qt.conf "[Paths]\nPlugins = .\n")
install(FILES ${CMAKE_BINARY_DIR}/qt.conf DESTINATION bin)

# Beside the build's own programs too, so that they run from the build folder.
foreach(dir vesk-desktop tools)
  file(COPY ${runtime_dlls} ${sysroot}/bin/libssl-3-x64.dll ${CMAKE_BINARY_DIR}/qt.conf
       DESTINATION ${CMAKE_BINARY_DIR}/${dir})
  file(COPY ${sysroot}/plugins/platforms/qwindows.dll DESTINATION ${CMAKE_BINARY_DIR}/${dir}/platforms)
endforeach()

set(CPACK_GENERATOR NSIS)
# A 64-bit installer for a 64-bit program (and no 32-bit layer needed to run it).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME Vesk)
set(CPACK_PACKAGE_VENDOR Vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vesk-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Vesk)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vesk: the clipboard shared with your phones")
set(CPACK_PACKAGE_EXECUTABLES vesk Vesk)
set(CPACK_NSIS_DISPLAY_NAME Vesk)
set(CPACK_NSIS_PACKAGE_NAME Vesk)
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\\\vesk.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# Windows blocks inbound connections to a new program: phones must reach the
# listener, whose port can fall back to another, so the rule names the
# program (inbound TCP, private networks) rather than a port.
# (Escaped twice: once here, once in the generated CPack configuration.)
set(vesk_rule "name=\\\"Vesk\\\" program=\\\"$INSTDIR\\\\bin\\\\vesk.exe\\\"")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS
    "nsExec::ExecToLog 'netsh advfirewall firewall add rule ${vesk_rule} dir=in action=allow protocol=TCP profile=private enable=yes'")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "nsExec::ExecToLog 'netsh advfirewall firewall delete rule ${vesk_rule}'")
include(CPack)
