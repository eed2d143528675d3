# vesk-desktop-ui: the visual style and the two window views (Qt Widgets).
# Knows the view-state types but nothing of the application around it.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg)

# The four Inter faces are compiled into the binary from Debian's fonts-inter,
# through a resource file generated here so that it can point at them.
set(VESK_INTER_DIR /usr/share/fonts/opentype/inter CACHE PATH
    "Folder of the Inter OpenType faces (Debian package fonts-inter)")
set(_vesk_fonts_qrc "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/vesk/fonts\">\n")
foreach(face Regular Medium SemiBold Bold)
  set(_face_file ${VESK_INTER_DIR}/Inter-${face}.otf)
  if(NOT EXISTS ${_face_file})
    message(FATAL_ERROR "${_face_file} is missing: install fonts-inter (scripts/install-deps.sh)")
  endif()
  string(APPEND _vesk_fonts_qrc "  <file alias=\"Inter-${face}.otf\">${_face_file}</file>\n")
endforeach()
string(APPEND _vesk_fonts_qrc "</qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/vesk_fonts.qrc CONTENT "${_vesk_fonts_qrc}")
qt6_add_resources(VESK_UI_RESOURCES ${CMAKE_CURRENT_BINARY_DIR}/vesk_fonts.qrc)

file(GLOB VESK_UI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/ui/*.cpp)
add_library(vesk-desktop-ui STATIC ${VESK_UI_SOURCES} ${VESK_UI_RESOURCES})
target_include_directories(vesk-desktop-ui
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/vesk-server/include)
target_link_libraries(vesk-desktop-ui PUBLIC Qt6::Widgets Qt6::Svg vesk-core)

if(VESK_TESTS AND TARGET vesk-desktop-logic)
  set(VESK_UI_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/ui)
  # Scenes shared by the tests and by the screenshot tool.
  add_library(vesk-ui-scenes STATIC ${VESK_UI_TEST_DIR}/scenes.cpp)
  target_link_libraries(vesk-ui-scenes PUBLIC vesk-desktop-ui vesk-desktop-logic)

  add_executable(vesk-desktop-ui-tests
    ${VESK_UI_TEST_DIR}/style_test.cpp
    ${VESK_UI_TEST_DIR}/views_test.cpp
    ${VESK_UI_TEST_DIR}/screenshots_test.cpp
    ${VESK_UI_TEST_DIR}/main.cpp)
  target_link_libraries(vesk-desktop-ui-tests PRIVATE vesk-ui-scenes GTest::gtest)
  gtest_discover_tests(vesk-desktop-ui-tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "ui."
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

  # Writes the README's screenshots: vesk-ui-screenshots docs/screenshots
  add_executable(vesk-ui-screenshots ${VESK_UI_TEST_DIR}/screenshots_main.cpp)
  target_link_libraries(vesk-ui-screenshots PRIVATE vesk-ui-scenes)
endif()
