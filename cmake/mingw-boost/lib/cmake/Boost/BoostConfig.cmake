# Boost for the mingw-w64 cross build: the host's headers (Asio, Beast and JSON
# are portable), and Boost.JSON compiled from its header-only source into a
# static library of the build. Only the headers' own folder is put on the
# include path, never the host's /usr/include.
if(TARGET Boost::headers)
  set(Boost_FOUND TRUE)
  set(Boost_headers_FOUND TRUE)
  set(Boost_json_FOUND TRUE)
  return()
endif()
if(NOT EXISTS /usr/include/boost/version.hpp)
  set(Boost_FOUND FALSE)
  set(Boost_NOT_FOUND_MESSAGE "the host's Boost headers are missing (libboost1.81-dev on Debian 12, libboost1.83-dev on Debian 13)")
  return()
endif()

set(_vesk_boost_dir ${CMAKE_BINARY_DIR}/vesk-boost-include)
if(NOT EXISTS ${_vesk_boost_dir}/boost)
  file(MAKE_DIRECTORY ${_vesk_boost_dir})
  file(CREATE_LINK /usr/include/boost ${_vesk_boost_dir}/boost SYMBOLIC)
endif()

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_vesk_boost_dir}
  # Asio's sockets on Windows.
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

set(_vesk_boost_json_src ${CMAKE_BINARY_DIR}/vesk-boost-json.cpp)
if(NOT EXISTS ${_vesk_boost_json_src})
  file(WRITE ${_vesk_boost_json_src} "#include <boost/json/src.hpp>\n")
endif()
add_library(vesk-boost-json STATIC ${_vesk_boost_json_src})
target_link_libraries(vesk-boost-json PUBLIC Boost::headers)
add_library(Boost::json INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::json PROPERTIES INTERFACE_LINK_LIBRARIES vesk-boost-json)

set(Boost_FOUND TRUE)
set(Boost_INCLUDE_DIRS ${_vesk_boost_dir})
set(Boost_headers_FOUND TRUE)
set(Boost_json_FOUND TRUE)
