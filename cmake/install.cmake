# Installation, in two components as Debian ships a library:
#   runtime  the three programs and their manual pages;
#   dev      the headers, the static library, the CMake package
#            (find_package(pkt64) gives pkt64::pkt64), the pkg-config file
#            and pkt64(3).
# cpack -G DEB makes one Debian package of each (see cmake/package.cmake).
include(CMakePackageConfigHelpers)

install(TARGETS pkt64dump pkt64gen pkt64info pkt64index RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS pkt64
    EXPORT pkt64Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pkt64 COMPONENT dev)

# Manual pages are installed compressed (gzip -9n: no name or time stamp in
# the file, so two builds give the same bytes), as Debian requires; without
# gzip they are installed as they are.
find_program(PKT64_GZIP gzip)
foreach(page pkt64dump.1 pkt64gen.1 pkt64info.1 pkt64index.1 pkt64.3)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    if(page MATCHES "\\.3$")
        set(component dev)
    else()
        set(component runtime)
    endif()
    set(src ${PROJECT_SOURCE_DIR}/man/${page})
    if(PKT64_GZIP)
        set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
        add_custom_command(OUTPUT ${gz}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
            COMMAND ${PKT64_GZIP} -9nc ${src} > ${gz}
            DEPENDS ${src} VERBATIM)
        list(APPEND pkt64_man_gz ${gz})
        install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    else()
        install(FILES ${src} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    endif()
endforeach()
if(PKT64_GZIP)
    add_custom_target(pkt64_man ALL DEPENDS ${pkt64_man_gz})
endif()

set(pkt64_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/pkt64)
install(EXPORT pkt64Targets NAMESPACE pkt64:: DESTINATION ${pkt64_cmake_dir} COMPONENT dev)
configure_package_config_file(cmake/pkt64Config.cmake.in ${PROJECT_BINARY_DIR}/pkt64Config.cmake
    INSTALL_DESTINATION ${pkt64_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pkt64ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pkt64Config.cmake ${PROJECT_BINARY_DIR}/pkt64ConfigVersion.cmake
    DESTINATION ${pkt64_cmake_dir} COMPONENT dev)

# The .pc file finds its prefix from its own place, so that the tree can be
# installed under any prefix (cmake --install --prefix, a package root).
file(RELATIVE_PATH pkt64_pc_up "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" pkt64_pc_up "${pkt64_pc_up}")
set(pkt64_pc_prefix "\${pcfiledir}/${pkt64_pc_up}")
file(RELATIVE_PATH pkt64_pc_libdir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH pkt64_pc_includedir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file(cmake/pkt64.pc.in ${PROJECT_BINARY_DIR}/pkt64.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkt64.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# cmake --build BUILD_DIR --target uninstall removes what `cmake --install`
# of BUILD_DIR installed last; only in pkt64's own build, where the name
# cannot be another project's.
if(PROJECT_IS_TOP_LEVEL)
    add_custom_target(uninstall
        COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
                -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
        COMMENT "Removing what cmake --install put in place" VERBATIM)
endif()

# The Debian packages, for pkt64 built on its own (a parent project packages
# itself).
if(PROJECT_IS_TOP_LEVEL)
    include(cmake/package.cmake)
endif()
