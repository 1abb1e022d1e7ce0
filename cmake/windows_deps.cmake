# Dependencies of the Windows build.
#   libsodium, libbrotlidec: cross-built static from Debian's source packages by
#     scripts/build-windows-deps.sh, once per build tree (it returns at once when done);
#   nlohmann-json: header-only, the build machine's own headers;
#   GoogleTest: built from the sources Debian's googletest package installs.
set(VO_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Cross-built static libraries of the Windows build")
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-windows-deps.sh" "${VO_WINDOWS_DEPS}"
                RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0)
  message(FATAL_ERROR "cross-building libsodium and brotli failed (scripts/build-windows-deps.sh)")
endif()

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION "${VO_WINDOWS_DEPS}/lib/libsodium.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VO_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES "advapi32;bcrypt")
add_library(PkgConfig::BROTLIDEC STATIC IMPORTED)
set_target_properties(PkgConfig::BROTLIDEC PROPERTIES
  IMPORTED_LOCATION "${VO_WINDOWS_DEPS}/lib/libbrotlidec.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VO_WINDOWS_DEPS}/include")

# The header-only JSON library of the build machine; no other part of it is used.
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(VO_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  # Copied into the build tree: the build machine's /usr/include as a whole must not
  # come before MinGW's own headers.
  file(COPY "${VO_NLOHMANN_INCLUDE}/nlohmann" DESTINATION "${CMAKE_BINARY_DIR}/json-include")
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_BINARY_DIR}/json-include")
endif()
