# cmake --build BUILD_DIR --target uninstall: removes what the last
# `cmake --install` of that build tree installed, file by file as its
# install_manifest.txt lists them (under the prefix and DESTDIR they were
# installed with), then pkt64's own folders that are left empty
# (include/pkt64, the CMake package's, share/doc/pkt64, the Python
# package's). Folders that others share, such as bin and lib, stay.
# usage: cmake -DMANIFEST=BUILD_DIR/install_manifest.txt -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "pkt64: no ${MANIFEST}: nothing was installed from this build tree, "
        "or it was installed by component; `cmake --install` writes the list that uninstall reads")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs)
foreach(f IN LISTS files)
    if(EXISTS "${f}" OR IS_SYMLINK "${f}")
        file(REMOVE "${f}")
        message(STATUS "Removed: ${f}")
    endif()
    get_filename_component(d "${f}" DIRECTORY)
    list(APPEND dirs "${d}")
endforeach()
list(REMOVE_DUPLICATES dirs)

# A folder is pkt64's own when it is named pkt64 or libpkt64-dev, or lies
# straight inside one (share/doc/pkt64/doc).
function(pkt64_own dir result)
    get_filename_component(name "${dir}" NAME)
    get_filename_component(parent "${dir}" DIRECTORY)
    get_filename_component(parent_name "${parent}" NAME)
    if(name MATCHES "^(lib)?pkt64(-dev)?$" OR parent_name MATCHES "^(lib)?pkt64(-dev)?$")
        set(${result} TRUE PARENT_SCOPE)
    else()
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

foreach(d IN LISTS dirs)
    while(IS_DIRECTORY "${d}")
        pkt64_own("${d}" own)
        file(GLOB left LIST_DIRECTORIES true "${d}/*" "${d}/.*")
        list(FILTER left EXCLUDE REGEX "/\\.\\.?$")
        if(NOT own OR left)
            break()
        endif()
        file(REMOVE_RECURSE "${d}")
        message(STATUS "Removed: ${d}/")
        get_filename_component(d "${d}" DIRECTORY)
    endwhile()
endforeach()
