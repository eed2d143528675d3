# The application: its state and rules (vesk-desktop-app, no Qt), the thin Qt
# shell around it (vesk-desktop-qt: windows, tray, the system clipboard), and
# the program `vesk`.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)

set(VESK_APP_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)

add_library(vesk-desktop-app STATIC
  ${VESK_APP_SRC}/app.cpp
  ${VESK_APP_SRC}/clipboard.cpp
  ${VESK_APP_SRC}/tray.cpp)
target_link_libraries(vesk-desktop-app PUBLIC vesk-desktop-logic)

# The clipboard: Win32 calls from the monitor thread on Windows, QClipboard
# (X11) on the user-interface thread elsewhere.
if(WIN32)
  set(VESK_CLIPBOARD_SOURCE ${VESK_APP_SRC}/platform/clipboard_windows.cpp)
else()
  set(VESK_CLIPBOARD_SOURCE ${VESK_APP_SRC}/platform/clipboard_qt.cpp)
endif()
add_library(vesk-desktop-qt STATIC
  ${VESK_APP_SRC}/shell.cpp
  ${VESK_APP_SRC}/tray_qt.cpp
  ${VESK_CLIPBOARD_SOURCE})
target_link_libraries(vesk-desktop-qt PUBLIC vesk-desktop-app Qt6::Widgets)
if(WIN32)
  target_link_libraries(vesk-desktop-qt PRIVATE user32)
endif()
if(TARGET vesk-desktop-ui)
  target_link_libraries(vesk-desktop-qt PUBLIC vesk-desktop-ui)
  target_compile_definitions(vesk-desktop-qt PUBLIC VESK_HAVE_UI)
endif()

if(TARGET vesk-server)
  add_executable(vesk ${VESK_APP_SRC}/main.cpp ${VESK_APP_SRC}/channels.cpp)
  target_link_libraries(vesk PRIVATE vesk-desktop-qt vesk-server)
  if(WIN32)
    # A notification-area program: no console window (Qt supplies the
    # WinMain that calls main).
    set_target_properties(vesk PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endif()

if(VESK_TESTS)
  set(VESK_APP_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/app)
  add_executable(vesk-desktop-app-tests ${VESK_APP_TEST_DIR}/app_test.cpp)
  target_link_libraries(vesk-desktop-app-tests PRIVATE vesk-desktop-app GTest::gtest_main)
  gtest_discover_tests(vesk-desktop-app-tests DISCOVERY_TIMEOUT 60)

  # Against the real X11 clipboard: the binary starts its own Xvfb. It runs
  # with a private X11 socket folder, so no other program on the machine that
  # asks for the same display number can touch this clipboard.
  add_executable(vesk-clipboard-x11-tests ${VESK_APP_TEST_DIR}/clipboard_x11_test.cpp)
  target_link_libraries(vesk-clipboard-x11-tests PRIVATE vesk-desktop-qt GTest::gtest)
  add_test(NAME desktop-app.x11-clipboard
    COMMAND unshare --net --mount --propagation private -- sh -c
            "mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec \"$0\""
            $<TARGET_FILE:vesk-clipboard-x11-tests>)
  set_tests_properties(desktop-app.x11-clipboard PROPERTIES TIMEOUT 300)
endif()
