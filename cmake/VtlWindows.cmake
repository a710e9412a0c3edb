# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64.cmake;
# scripts/build-windows.sh): vtl.dll with its import library, vtlflash.exe,
# vtl-mkimage.exe, vtl-ports.exe and vtl.exe, and with VTL_WINDOWS_TESTS the unit
# tests that run under Wine (tests/windows). The emulator, the QEMU device,
# the station's web dashboard and the Debian packages are Linux's.
#
# The C++ runtime, winpthreads and zlib are linked statically: the programs
# and the DLL need nothing but Windows itself.

# The Linux tests' folders stay out: their tests need pseudo-terminals and
# the emulator. The Windows tests are tests/windows.
set(BUILD_TESTING OFF)
option(VTL_WINDOWS_TESTS "Build the Windows unit tests (GoogleTest from /usr/src/googletest)" ON)

add_link_options(-static)
# MinGW's own printf family, which knows %zu and %lld as the C standard
# says (the old msvcrt's does not).
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
set(ZLIB_USE_STATIC_LIBS ON)
# nlohmann-json is header-only: Debian's (for Linux) serves the cross build,
# through a folder that holds only its headers (the rest of /usr/include is
# the Linux C library's).
set(VTL_JSON_HEADERS /usr/include/nlohmann CACHE PATH "nlohmann-json's header folder")
if(NOT EXISTS ${VTL_JSON_HEADERS}/json.hpp)
    message(FATAL_ERROR "nlohmann-json not found in ${VTL_JSON_HEADERS} (apt-get install nlohmann-json3-dev)")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-headers)
file(CREATE_LINK ${VTL_JSON_HEADERS} ${CMAKE_BINARY_DIR}/host-headers/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${CMAKE_BINARY_DIR}/host-headers)
set(nlohmann_json_FOUND TRUE)

add_subdirectory(devcore)
add_subdirectory(vtl)
add_subdirectory(record)
add_subdirectory(host)
add_subdirectory(engine)
add_subdirectory(vtlflash)
add_subdirectory(mkimage)
add_subdirectory(ports)
add_subdirectory(vtlcli)
if(VTL_WINDOWS_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
endif()
