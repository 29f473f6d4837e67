# The tools a preset names, checked where CMake's own checks would fail with
# less to go on (a compiler "not found", a test program that "failed to
# link", "No such file or directory" at every test): each missing one stops
# the configure with the Debian package that brings it.
#   before project(): the compiler a preset names (clang++ in clang and
#     fuzz) and clang's sanitizer and libFuzzer runtimes (asan with clang,
#     fuzz);
#   after project(): the program that runs the tests (valgrind, qemu-user,
#     wine), wherever it was set.

# NAME: a program; PACKAGES: the Debian packages that bring it; WHAT: its
# part in the build.
function(pkt64_need_program name packages what)
    if(IS_ABSOLUTE "${name}")
        set(found "${name}")
        if(NOT EXISTS "${name}")
            set(found "")
        endif()
    else()
        unset(found)
        find_program(found NAMES "${name}" NO_CACHE)
    endif()
    if(NOT found)
        message(FATAL_ERROR "pkt64: ${what} ${name} is not installed "
            "(apt-get install --no-install-recommends ${packages})")
    endif()
endfunction()

# The Debian packages of a program, by its name.
function(pkt64_debian_packages name result)
    get_filename_component(base "${name}" NAME)
    if(base MATCHES "^clang")
        set(p clang)
    elseif(base MATCHES "^qemu-")
        set(p qemu-user)
    elseif(base MATCHES "^wine")
        set(p "wine wine64")
    else()
        set(p "${base}")
    endif()
    set(${result} "${p}" PARENT_SCOPE)
endfunction()

macro(pkt64_check_compiler)
    if(CMAKE_CXX_COMPILER AND NOT CMAKE_TOOLCHAIN_FILE)
        pkt64_debian_packages("${CMAKE_CXX_COMPILER}" pkt64_packages)
        pkt64_need_program("${CMAKE_CXX_COMPILER}" "${pkt64_packages}" "the C++ compiler")
        # clang's sanitizer runtimes and libFuzzer are a package of their own,
        # only recommended by clang's.
        get_filename_component(pkt64_cxx_name "${CMAKE_CXX_COMPILER}" NAME)
        if(pkt64_cxx_name MATCHES "^clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
            execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-resource-dir
                OUTPUT_VARIABLE pkt64_clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE)
            execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpversion
                OUTPUT_VARIABLE pkt64_clang_version OUTPUT_STRIP_TRAILING_WHITESPACE)
            string(REGEX REPLACE "\\..*" "" pkt64_clang_major "${pkt64_clang_version}")
            file(GLOB pkt64_clang_runtimes "${pkt64_clang_resources}/lib/*/libclang_rt.asan*")
            if(NOT pkt64_clang_runtimes)
                message(FATAL_ERROR "pkt64: clang's sanitizer runtimes are not installed "
                    "(apt-get install --no-install-recommends libclang-rt-${pkt64_clang_major}-dev)")
            endif()
        endif()
    endif()
endmacro()

macro(pkt64_check_emulator)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 pkt64_emulator)
        pkt64_debian_packages("${pkt64_emulator}" pkt64_packages)
        pkt64_need_program("${pkt64_emulator}" "${pkt64_packages}" "the test runner")
    endif()
endmacro()
