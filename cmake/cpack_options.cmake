# Read by cpack for each generator. A Debian package without dpkg-shlibdeps
# would have no Depends, and CPack finds no binaries to strip or to give to
# dpkg-shlibdeps without file: stop instead of writing a wrong package.
if(CPACK_GENERATOR STREQUAL "DEB")
    foreach(tool dpkg-shlibdeps file)
        find_program(pkt64_tool_${tool} ${tool})
        if(NOT pkt64_tool_${tool})
            message(FATAL_ERROR "${tool} not found: apt-get install dpkg-dev file")
        endif()
    endforeach()
    # Each package's description starts with its own synopsis.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
