# Installation: the programs, the library with its header, the manual
# pages, a CMake package (find_package(pkt64) gives pkt64::pkt64) and a
# pkg-config file; and the Debian package that cpack -G DEB makes of them.
include(CMakePackageConfigHelpers)

install(TARGETS pkt64dump pkt64gen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pkt64
    EXPORT pkt64Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pkt64)
install(FILES man/pkt64dump.1 man/pkt64gen.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(pkt64_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/pkt64)
install(EXPORT pkt64Targets NAMESPACE pkt64:: DESTINATION ${pkt64_cmake_dir})
configure_package_config_file(cmake/pkt64Config.cmake.in ${PROJECT_BINARY_DIR}/pkt64Config.cmake
    INSTALL_DESTINATION ${pkt64_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pkt64ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pkt64Config.cmake ${PROJECT_BINARY_DIR}/pkt64ConfigVersion.cmake
    DESTINATION ${pkt64_cmake_dir})

# The .pc file finds its prefix from its own place, so that the tree can be
# installed under any prefix (cmake --install --prefix, a package root).
file(RELATIVE_PATH pkt64_pc_up "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" pkt64_pc_up "${pkt64_pc_up}")
set(pkt64_pc_prefix "\${pcfiledir}/${pkt64_pc_up}")
file(RELATIVE_PATH pkt64_pc_libdir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH pkt64_pc_includedir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file(cmake/pkt64.pc.in ${PROJECT_BINARY_DIR}/pkt64.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkt64.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package, for pkt64 built on its own (a parent project packages
# itself).
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()
set(CPACK_PACKAGE_NAME pkt64)
set(CPACK_PACKAGE_VENDOR "pkt64 developers")
set(CPACK_PACKAGE_CONTACT "pkt64 developers <dev@pkt64.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tools and library for the 64-bit packet data-acquisition format")
set(CPACK_PACKAGE_DESCRIPTION "pkt64dump checks and prints every packet of a file, one line each;
pkt64gen writes a fixed test-pattern file; libpkt64 encodes, decodes and
classifies packets.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
