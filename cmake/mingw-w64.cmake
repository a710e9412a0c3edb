# Cross-compiling for 64-bit Windows from Debian with MinGW-w64 (the posix
# thread model: g++-mingw-w64-x86-64-posix, so std::thread works), for
# scripts/build-windows.sh. The tests built with it run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VTL_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VTL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VTL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VTL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VTL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under Wine (CTest and GoogleTest's discovery go through it).
find_program(VTL_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(VTL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VTL_WINE})
endif()
