# What `cmake --install` puts in place beside the programs, the library, its
# header and the man pages (installed where they are built), so that other
# programs can build against the installed library. The Debian packages are
# made from the same install by debian/rules.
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
