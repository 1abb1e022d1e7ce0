# Cross build for Windows x86-64 with MinGW-w64 (the posix thread model, so that
# std::thread and std::mutex are there), every program linked statically so it
# runs without the toolchain's DLLs beside it. Tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the program targets.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
# GCC 12 in C++23 mode emits std::type_info::operator== inline while the static
# libstdc++ also defines it (GCC bug 110572, fixed in 13.3): the two are the same
# function, so the linker may keep either. The Linux build still catches any
# duplicate definition of our own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

find_program(VO_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VO_WINE64}")
endif()
