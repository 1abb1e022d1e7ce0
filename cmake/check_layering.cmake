# The layering of the shell, checked on every build and by the test "layering":
#
#  - a file under src/ or ngu_canh/ includes only the C++ standard library, the
#    two portable libraries the shell's rules use (nlohmann-json; Brotli for the
#    embedded-page table) and the project's own headers outside the platform's
#    implementations: no system header (POSIX, <unistd.h>, <sys/...>, <cerrno>),
#    no GLib, GTK, WebKit, libsodium or libcurl;
#  - nor does it test which system or processor it is built for;
#  - nothing under platform/ includes a header of the shell (src/, ngu_canh/);
#  - the shell library's link closure (written at configure time into LINKS)
#    holds no system library and no implementation of the platform layer.
#
# Usage: cmake -DSOURCE_DIR=<repository> -DLINKS=<file> -P check_layering.cmake

cmake_minimum_required(VERSION 3.25)

set(standard_headers
  algorithm any array atomic barrier bit bitset charconv chrono compare complex concepts
  condition_variable coroutine deque exception execution expected filesystem format forward_list
  fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
  limits list locale map memory memory_resource mutex new numbers numeric optional ostream print
  queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
  spanstream sstream stack stacktrace stdexcept stop_token streambuf string string_view syncstream
  system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility
  valarray variant vector version
  # The C library as C++ has it, without errno numbers, signals or long jumps.
  cassert cctype cfloat cinttypes climits clocale cmath cstdarg cstddef cstdint cstdio cstdlib
  cstring ctime cuchar cwchar cwctype)
set(library_headers nlohmann/json.hpp nlohmann/json_fwd.hpp brotli/decode.h)
# Words that name a system or a processor: a platform #if in the shell.
set(platform_macros _WIN32 _WIN64 __linux__ __unix__ __APPLE__ __x86_64__ _M_X64 __aarch64__ _M_ARM64 __i386__)

set(faults "")
file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.hpp" "${SOURCE_DIR}/src/*.h"
  "${SOURCE_DIR}/ngu_canh/*.cpp" "${SOURCE_DIR}/ngu_canh/*.hpp" "${SOURCE_DIR}/ngu_canh/*.h"
  "${SOURCE_DIR}/ngu_canh/*.in")
foreach(file IN LISTS files)
  file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*(include|if|elif|ifdef|ifndef)")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(NOT header IN_LIST standard_headers AND NOT header IN_LIST library_headers)
        list(APPEND faults "${name}: includes <${header}>")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      # The project's own headers by their path from the repository: the shell,
      # the context and the platform's interfaces, never its implementations.
      set(header "${CMAKE_MATCH_1}")
      if(header MATCHES "^platform/")
        if(NOT EXISTS "${SOURCE_DIR}/platform/include/${header}")
          list(APPEND faults "${name}: includes \"${header}\", not a platform interface")
        endif()
      elseif(header MATCHES "^(src|ngu_canh)/")
        if(NOT EXISTS "${SOURCE_DIR}/${header}" AND NOT EXISTS "${SOURCE_DIR}/${header}.in")
          list(APPEND faults "${name}: includes \"${header}\", not a file of the shell")
        endif()
      else()
        list(APPEND faults "${name}: includes \"${header}\", not a path from the repository")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*(if|elif|ifdef|ifndef)")
      foreach(macro IN LISTS platform_macros)
        if(line MATCHES "(^|[^A-Za-z0-9_])${macro}([^A-Za-z0-9_]|$)")
          list(APPEND faults "${name}: tests ${macro}, a platform #if that belongs in platform/")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

# The platform is named and built in English for any shell: it includes
# nothing of the shell or its compiled context.
file(GLOB_RECURSE platform_files LIST_DIRECTORIES false "${SOURCE_DIR}/platform/*.cpp" "${SOURCE_DIR}/platform/*.hpp")
foreach(file IN LISTS platform_files)
  file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(src|ngu_canh)/")
  foreach(line IN LISTS lines)
    list(APPEND faults "${name}: ${line}, a header of the shell")
  endforeach()
endforeach()

if(LINKS)
  if(NOT EXISTS "${LINKS}")
    list(APPEND faults "no link closure at ${LINKS} (configure the build first)")
  else()
    file(STRINGS "${LINKS}" link_faults)
    foreach(fault IN LISTS link_faults)
      list(APPEND faults "the shell library links ${fault}")
    endforeach()
  endif()
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Layering broken:\n  ${text}")
endif()
