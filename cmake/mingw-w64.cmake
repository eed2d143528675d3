# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread and std::mutex need).
#   cmake -S windows -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The whole program also needs a sysroot with Qt, OpenSSL and libqrencode built
# for Windows (scripts/windows-sysroot.sh); name it with VESK_MINGW_SYSROOT
# (cache variable or environment). Boost comes from the host's headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_TRIPLE}-windres)

if(NOT VESK_MINGW_SYSROOT AND DEFINED ENV{VESK_MINGW_SYSROOT})
  set(VESK_MINGW_SYSROOT $ENV{VESK_MINGW_SYSROOT})
endif()
# try_compile projects read the toolchain file again: pass the sysroot on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_MINGW_SYSROOT)

# Headers and libraries come from the mingw sysroots only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLE})
if(VESK_MINGW_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VESK_MINGW_SYSROOT})
  # Boost's headers are portable: a stand-in package gives them to the build
  # without putting the host's /usr/include on the include path.
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/mingw-boost)
  # Qt's build tools (moc, uic, rcc) are the host's own, of the same version.
  set(QT_HOST_PATH /usr CACHE PATH "")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine.
find_program(VESK_WINE wine)
if(VESK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_WINE})
endif()
