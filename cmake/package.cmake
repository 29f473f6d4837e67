# The Debian packages that cpack -G DEB makes (cmake --workflow --preset
# package): pkt64, the three programs with their manual pages, and
# libpkt64-dev, what a program that uses the library builds against. Both
# follow Debian's rules as lintian checks them: files under /usr with the
# library in the multiarch directory (configure with the /usr prefix, as the
# package preset does), stripped binaries, compressed manual pages, and in
# each package's documentation directory a machine-readable copyright file
# and a compressed changelog. Depends is computed by dpkg-shlibdeps.
set(PKT64_PACKAGE_MAINTAINER "pkt64 developers <dev@pkt64.invalid>" CACHE STRING
    "Maintainer field of the Debian packages: NAME <ADDRESS>")

set(pkt64_deb_packages pkt64 libpkt64-dev)
set(pkt64_deb_components runtime dev)
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
foreach(pkg comp IN ZIP_LISTS pkt64_deb_packages pkt64_deb_components)
    install(FILES cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
    if(PKT64_GZIP)
        install(CODE "execute_process(COMMAND \"${PKT64_GZIP}\" -9nc \"${PROJECT_BINARY_DIR}/debian/changelog\"
                          OUTPUT_FILE \"${PROJECT_BINARY_DIR}/debian/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT ${comp})
        install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg}
            COMPONENT ${comp})
    endif()
endforeach()
# The README and every file of doc/, laid out as in the source tree, so that
# their links resolve where they are installed: /usr/share/doc/pkt64/README.md
# and /usr/share/doc/pkt64/doc/ (the test docs_links holds their links to
# these files). The manual pages of both packages refer to
# doc/format.md there; libpkt64-dev recommends pkt64 for it.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pkt64 COMPONENT runtime)
file(GLOB pkt64_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*)
install(FILES ${pkt64_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pkt64/doc COMPONENT runtime)

set(CPACK_PACKAGE_NAME pkt64)
set(CPACK_PACKAGE_VENDOR "the pkt64 developers")
# MIT; the packages carry it in their copyright files (as Expat, its Debian name).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${PKT64_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME pkt64)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION science)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "check, print and generate 64-bit packet data files
A data-acquisition stream of 64-bit packets carries event packets (one
event seen by two detector sides: coordinates, 8-bit values, a signed time of
flight and a prompt flag) interleaved with tag packets (elapsed time, bed
position and lost-event tally).
.
pkt64dump checks that every packet of a file is in synchronisation and prints
each one decoded, one line per packet, in constant memory. pkt64info
summarises a file on every core (events, tags, elapsed time, rate,
lost-event tallies, bed positions, whether it is whole) and, after a sync
error, finds the in-sync segments that follow and can write them to a new
file. pkt64gen writes a fixed test-pattern file that exercises every field
of the format.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpkt64-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS pkt64)
set(CPACK_DEBIAN_DEV_DESCRIPTION "C++ library for the 64-bit packet data format
A data-acquisition stream of 64-bit packets carries event packets and tag
packets (elapsed time, bed position, lost-event tally).
.
libpkt64 encodes, decodes and classifies packets with small pure functions,
reads a stream in batches of packets from a file, a pipe or a device, and
decodes batches into one array per field. This package holds the C++20
headers, the static library, the CMake package (find_package(pkt64)) and the
pkg-config file.")

# Checked when cpack runs, not when the project is configured: the programs
# build without Debian's packaging tools.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
include(CPack)
