# The Windows program as it is installed and shipped, for the mingw-w64 build
# against a sysroot (scripts/windows-sysroot.sh): vesk.exe with the Qt, OpenSSL,
# libqrencode and mingw runtime DLLs beside it, Qt's windows platform plugin,
# and an NSIS installer (cpack -G NSIS), in French, with a Start-menu entry, an
# uninstaller, a Windows Firewall rule for vesk.exe, the start at log-on (the
# machine's Run key) and the offer to start Vesk on the finish page. Vesk's own
# installer steps are in windows-installer.nsh.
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

# CPack's own NSIS script, French only: it lists every language with English
# first, which a Windows not set to French would show. Its "already installed"
# question is French too. Derived at configure time, so that a CMake whose
# script differs stops here rather than packing an English installer.
set(nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
file(READ ${nsis_template} nsis)
string(FIND "${nsis}" "  !insertmacro MUI_LANGUAGE \"English\"" languages_begin)
set(last_language "!insertmacro MUI_LANGUAGE \"Welsh\"")
string(FIND "${nsis}" "${last_language}" languages_end)
if(languages_begin EQUAL -1 OR languages_end EQUAL -1)
  message(FATAL_ERROR "${nsis_template}: its language list was not found")
endif()
string(LENGTH "${last_language}" length)
math(EXPR languages_end "${languages_end} + ${length}")
string(SUBSTRING "${nsis}" 0 ${languages_begin} before)
string(SUBSTRING "${nsis}" ${languages_end} -1 after)
set(nsis "${before}  !insertmacro MUI_LANGUAGE \"French\"${after}")
foreach(pair
    "is already installed. $\\n$\\nDo you want to uninstall the old version before installing the new one?|est déjà installé.$\\n$\\nDésinstaller l'ancienne version avant d'installer la nouvelle ?"
    "\"Uninstall failed.\"|\"La désinstallation a échoué.\"")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 english)
  list(GET pair 1 french)
  string(FIND "${nsis}" "${english}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${nsis_template}: \"${english}\" was not found")
  endif()
  string(REPLACE "${english}" "${french}" nsis "${nsis}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/nsis/NSIS.template.in "${nsis}")
set(CPACK_MODULE_PATH ${CMAKE_BINARY_DIR}/nsis)

set(CPACK_GENERATOR NSIS)
# The values below reach the NSIS script as written here.
set(CPACK_VERBATIM_VARIABLES ON)
# A 64-bit installer for a 64-bit program (and no 32-bit layer needed to run it).
set(CPACK_NSIS_DEFINES "Target amd64-unicode
  !include \"${CMAKE_CURRENT_LIST_DIR}/windows-installer.nsh\"")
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
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\vesk.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MUI_FINISHPAGE_RUN vesk.exe)
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!insertmacro VESK_INSTALL")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "!insertmacro VESK_UNINSTALL")
include(CPack)
