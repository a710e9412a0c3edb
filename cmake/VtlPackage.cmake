# What `cmake --install` puts in place beside the programs, the library, its
# header and the man pages (installed where they are built), and the Debian
# package that `cpack -G DEB` makes of it all.
#
#   lib/pkgconfig/vtl.pc         pkg-config: `pkg-config --cflags --libs vtl`
#   lib/cmake/vtl/vtlConfig.cmake   CMake: find_package(vtl) and link vtl::vtl
include(CMakePackageConfigHelpers)

set(VTL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vtl)
install(EXPORT vtlTargets NAMESPACE vtl:: DESTINATION ${VTL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vtlConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/vtlConfig.cmake INSTALL_DESTINATION ${VTL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vtlConfigVersion.cmake
    VERSION ${VTL_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/vtlConfig.cmake
    ${CMAKE_BINARY_DIR}/package/vtlConfigVersion.cmake DESTINATION ${VTL_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so it stays right
# wherever the tree is installed (a package installs under /usr).
file(RELATIVE_PATH VTL_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VTL_PC_PREFIX_FROM_PCDIR "${VTL_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vtl.pc.in ${CMAKE_BINARY_DIR}/package/vtl.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vtl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME vtlflash)
set(CPACK_PACKAGE_VENDOR "vtlflash developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Flash programming tool for Vantrel devices, with its device library and emulator")
set(CPACK_PACKAGE_CONTACT "vtlflash developers <vtlflash@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Programs and library without their debugging information, as Debian ships them.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Dependencies (libc, libstdc++) come from the programs themselves; the
# package's own libvtl is found in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# Registers libvtl.so.N with the dynamic linker's cache (a shlibs file and
# an ldconfig trigger).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vtlflash programs the flash of Vantrel devices over serial ports: it lists
firmware images, updates one or two devices at once and writes, reads and
erases flash ranges. The package also holds libvtl (the device library, with
its header, pkg-config file and CMake package), vtl-mkimage (the image
builder), vtl-devsim (an emulated device) and vtl-ports (lists serial ports).")
include(CPack)
