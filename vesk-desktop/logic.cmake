# vesk-desktop-logic: the desktop's parts that need no window (identity,
# settings, view state, bitmaps) and the platform facilities they stand on.
# No Qt here.
if(WIN32)
  # vcpkg's libqrencode installs a header and a library but no pkg-config
  # file a Windows setup would read; its debug library carries a "d".
  find_path(QRENCODE_INCLUDE_DIR qrencode.h REQUIRED)
  find_library(QRENCODE_LIBRARY NAMES qrencode qrencoded REQUIRED)
  add_library(vesk-qrencode INTERFACE)
  target_include_directories(vesk-qrencode INTERFACE ${QRENCODE_INCLUDE_DIR})
  target_link_libraries(vesk-qrencode INTERFACE ${QRENCODE_LIBRARY})
  set(VESK_QRENCODE vesk-qrencode)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  set(VESK_QRENCODE PkgConfig::QRENCODE)
endif()

set(VESK_DESKTOP_LOGIC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/identity.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/images.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/datadir.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/utf16.cpp)
if(WIN32)
  set(VESK_DESKTOP_LOGIC_OS windows)
else()
  set(VESK_DESKTOP_LOGIC_OS linux)
endif()
foreach(facility keystore datadir hostname)
  list(APPEND VESK_DESKTOP_LOGIC_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/${facility}_${VESK_DESKTOP_LOGIC_OS}.cpp)
endforeach()

add_library(vesk-desktop-logic STATIC ${VESK_DESKTOP_LOGIC_SOURCES})
# The view state speaks the server's event types; only their header is needed.
target_include_directories(vesk-desktop-logic
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/vesk-server/include)
target_link_libraries(vesk-desktop-logic PUBLIC vesk-core PRIVATE ${VESK_QRENCODE})
if(WIN32)
  target_link_libraries(vesk-desktop-logic PRIVATE advapi32 shell32 ole32 uuid)
else()
  target_link_libraries(vesk-desktop-logic PRIVATE PkgConfig::LIBSECRET)
endif()

if(VESK_TESTS)
  set(VESK_LOGIC_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/logic)
  add_executable(vesk-desktop-logic-tests
    ${VESK_LOGIC_TEST_DIR}/identity_test.cpp
    ${VESK_LOGIC_TEST_DIR}/settings_test.cpp
    ${VESK_LOGIC_TEST_DIR}/state_test.cpp
    ${VESK_LOGIC_TEST_DIR}/images_test.cpp
    ${VESK_LOGIC_TEST_DIR}/platform_test.cpp)
  target_link_libraries(vesk-desktop-logic-tests PRIVATE vesk-desktop-logic GTest::gtest_main)
  gtest_discover_tests(vesk-desktop-logic-tests TEST_PREFIX "desktop-logic." DISCOVERY_TIMEOUT 60)

  # Prints the fingerprint of the identity the start-up rule gives; the
  # Python suite drives it against a real Secret Service.
  add_executable(vesk-identity-probe ${VESK_LOGIC_TEST_DIR}/identity_probe.cpp)
  target_link_libraries(vesk-identity-probe PRIVATE vesk-desktop-logic)
  add_test(NAME desktop-logic.secret-service
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
            ${VESK_LOGIC_TEST_DIR}/test_identity_store.py)
  set_tests_properties(desktop-logic.secret-service PROPERTIES
    ENVIRONMENT "VESK_IDENTITY_PROBE=$<TARGET_FILE:vesk-identity-probe>"
    TIMEOUT 300)
endif()
