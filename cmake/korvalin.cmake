# Shared build rules: warnings, sanitizers and the one-library-per-folder convention.

set(KORVALIN_ROOT ${CMAKE_SOURCE_DIR})
set(KORVALIN_INCLUDE_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

add_library(korvalin_options INTERFACE)
# The warnings of our code, for every target (the fuzz build's own targets take them too). CI
# builds with warnings as errors; Debian's headers are system headers, which warn nothing, so
# only our code can fail the build.
option(KORVALIN_WERROR "Treat warnings in the project's code as errors" OFF)
set(KORVALIN_WARNINGS -Wall -Wextra)
if(KORVALIN_WERROR)
    list(APPEND KORVALIN_WARNINGS -Werror)
endif()
# g++ 12 at -O3 (the release build) reports -Wrestrict inside the standard library's string
# concatenation (a literal plus a temporary string) where nothing overlaps: a false positive of
# that compiler, gone in g++ 13, met by dozens of ordinary lines in tests, benchmarks and tools.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KORVALIN_WARNINGS $<$<CONFIG:Release>:-Wno-restrict>)
endif()
target_compile_options(korvalin_options INTERFACE ${KORVALIN_WARNINGS})
target_include_directories(korvalin_options INTERFACE ${KORVALIN_ROOT}/engine ${KORVALIN_ROOT})
find_package(Threads REQUIRED)
target_link_libraries(korvalin_options INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

if(KORVALIN_SANITIZE)
    target_compile_options(korvalin_options INTERFACE
        -fsanitize=${KORVALIN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(korvalin_options INTERFACE -fsanitize=${KORVALIN_SANITIZE})
endif()

# korvalin_library(<target> DIR <folder> [EXCLUDE <regex>] [DEPS <targets>...]
#                  [ROOMS <sub-folders>... [ROOM_EXCEPTIONS <file>:<header>...]])
# One static library from every .cpp below <folder>, except main.cpp and paths matching EXCLUDE.
#
# The library order is enforced here. DEPS is all a library states: the libraries and packages it
# links, and so the folders it may include from (its own, and those of every korvalin library in
# DEPS, transitively). Before the library compiles, cmake/check_includes.cmake reads every file
# below <folder> and fails the build on an include that names a header anywhere else in the tree.
# A library may only depend on libraries defined before it, so the order of definition in
# engine/CMakeLists.txt is the order of the layers. A new subsystem is one line, e.g.
#     korvalin_library(korvalin_sound DIR ${CMAKE_CURRENT_SOURCE_DIR}/sound
#         DEPS korvalin_script korvalin_platform_xaudio2)
# placed after everything it stands on. Where a lower library must reach a higher one, it
# declares an interface and the higher one installs it; it never adds the higher one to DEPS.
#
# A large library may order its own sub-folders the same way: ROOMS names every sub-folder, lowest
# first, and a file may include the library's headers only from its own room or one listed before
# it; the files in <folder> itself stand on every room. ROOM_EXCEPTIONS lists the includes that
# still run back up (<file>:<header>, both relative to <folder>), each waiting for an interface
# split; the check fails on any other, on a sub-folder missing from ROOMS, and on an exception that
# no file needs any more, so the list only shrinks.
function(korvalin_library target)
    cmake_parse_arguments(ARG "" "DIR;EXCLUDE" "DEPS;ROOMS;ROOM_EXCEPTIONS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC korvalin_options ${ARG_DEPS})
    korvalin_check_includes(${target} DIRS ${ARG_DIR} DEPS ${ARG_DEPS} ROOMS ${ARG_ROOMS}
        ROOM_EXCEPTIONS ${ARG_ROOM_EXCEPTIONS})
endfunction()

# korvalin_reserve_types(<target> TYPES <names>...)
# The named types belong to <target> and the libraries that stand on it: every library defined
# after this call (in this folder and below) that does not stand on <target> may not declare them,
# not even forward, so that no lower library holds a pointer to them that a hook must tie back
# up. Such a library holds a plain view (foundation/math/node_poses.h), an owner word its owner
# gives it or an interface the higher library installs instead. The include check enforces it.
macro(korvalin_reserve_types target)
    cmake_parse_arguments(RESERVE "" "" "TYPES" ${ARGN})
    foreach(type IN LISTS RESERVE_TYPES)
        list(APPEND KORVALIN_RESERVED_TYPES "${target}:${type}")
    endforeach()
endmacro()

# korvalin_check_includes(<target> DIRS <folders>... [DEPS <targets>...] [ROOMS <sub-folders>...]
#                         [ROOM_EXCEPTIONS <file>:<header>...])
# Gives <target> the include check over <folders> (see korvalin_library) and records those
# folders as what the targets that depend on it may include; also the check of the types it may
# not declare (korvalin_reserve_types) and of the order of its rooms (below the first folder).
function(korvalin_check_includes target)
    cmake_parse_arguments(ARG "" "" "DIRS;DEPS;ROOMS;ROOM_EXCEPTIONS" ${ARGN})
    set(allowed ${ARG_DIRS})
    set(stands_on ${target})
    foreach(dep IN LISTS ARG_DEPS)
        if(dep MATCHES "^korvalin_")
            if(NOT TARGET ${dep})
                message(FATAL_ERROR "${target} depends on ${dep}, which is not defined yet: "
                    "a library stands only on libraries defined before it.")
            endif()
            get_property(below TARGET ${dep} PROPERTY KORVALIN_INCLUDE_FOLDERS)
            list(APPEND allowed ${below})
            get_property(below TARGET ${dep} PROPERTY KORVALIN_STANDS_ON)
            list(APPEND stands_on ${below})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    list(REMOVE_DUPLICATES stands_on)
    set_property(TARGET ${target} PROPERTY KORVALIN_INCLUDE_FOLDERS ${allowed})
    set_property(TARGET ${target} PROPERTY KORVALIN_STANDS_ON ${stands_on})
    set(refused)
    foreach(reserved IN LISTS KORVALIN_RESERVED_TYPES)
        string(REPLACE ":" ";" reserved "${reserved}")
        list(GET reserved 0 owner)
        list(GET reserved 1 type)
        if(NOT owner IN_LIST stands_on)
            list(APPEND refused ${type})
        endif()
    endforeach()

    set(files)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp ${dir}/*.inl)
        list(APPEND files ${found})
    endforeach()
    set(check_dir ${CMAKE_BINARY_DIR}/include_check)
    # Written only when it changes, so that a reconfigure does not re-run every check.
    file(CONFIGURE OUTPUT ${check_dir}/${target}.cmake CONTENT [=[
set(LIBRARY "@target@")
set(DIRS "@ARG_DIRS@")
set(ALLOWED "@allowed@")
set(REFUSED "@refused@")
set(ROOMS "@ARG_ROOMS@")
set(ROOM_EXCEPTIONS "@ARG_ROOM_EXCEPTIONS@")
set(SEARCH "@KORVALIN_ROOT@/engine;@KORVALIN_ROOT@")
set(BASES "@KORVALIN_ROOT@/engine;@KORVALIN_ROOT@")
]=] @ONLY)
    add_custom_command(OUTPUT ${check_dir}/${target}.stamp
        COMMAND ${CMAKE_COMMAND} -DCONFIG=${check_dir}/${target}.cmake
            -DSTAMP=${check_dir}/${target}.stamp -P ${KORVALIN_INCLUDE_CHECK}
        DEPENDS ${files} ${check_dir}/${target}.cmake ${KORVALIN_INCLUDE_CHECK}
        COMMENT "Checking the includes of ${target}"
        VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${check_dir}/${target}.stamp)
    add_dependencies(${target} ${target}_includes)
endfunction()

# Scratch files go below the build tree, so that test runs of two checkouts never share them.
set(KORVALIN_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test_tmp/)
file(MAKE_DIRECTORY ${KORVALIN_TEST_TMPDIR})
# Tests draw with Mesa's software rasteriser whatever GPU the machine has, so that pixels are the
# same everywhere, and with the Vulkan validation layer on: a test fails on any of its messages.
file(GLOB KORVALIN_LAVAPIPE_ICD /usr/share/vulkan/icd.d/lvp_icd.*.json)
# Sockets refuse, loudly, any send that would leave this machine (platform/net/sockets.h).
set(KORVALIN_TEST_ENVIRONMENT SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
    KORVALIN_VULKAN_VALIDATION=1 TEST_TMPDIR=${KORVALIN_TEST_TMPDIR} KORVALIN_LOOPBACK_ONLY=1)
if(KORVALIN_SANITIZE MATCHES "thread")
    list(APPEND KORVALIN_TEST_ENVIRONMENT
        TSAN_OPTIONS=suppressions=${KORVALIN_ROOT}/tests/tsan_suppressions.txt)
endif()
if(KORVALIN_LAVAPIPE_ICD)
    list(GET KORVALIN_LAVAPIPE_ICD 0 KORVALIN_LAVAPIPE_ICD)
    list(APPEND KORVALIN_TEST_ENVIRONMENT VK_ICD_FILENAMES=${KORVALIN_LAVAPIPE_ICD})
endif()
# The same environment, one variable per line, for scripts/run-test-binaries.
list(JOIN KORVALIN_TEST_ENVIRONMENT "\n" test_environment_lines)
file(WRITE ${CMAKE_BINARY_DIR}/test_environment "${test_environment_lines}\n")

# korvalin_test_suite(<folder> DEPS <targets>...)
# One GoogleTest binary from every .cpp in tests/<folder>/, discovered by ctest. Every test has a
# time limit, so that a hang fails that test instead of using up the whole run's limit; the slowest
# tests take about half a minute under the sanitizers on a loaded machine.
function(korvalin_test_suite folder)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    string(REPLACE "/" "_" name ${folder})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${KORVALIN_ROOT}/tests/${folder}/*.cpp)
    add_executable(${name}_tests ${sources})
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_link_libraries(${name}_tests PRIVATE korvalin_test_support ${ARG_DEPS}
        GTest::gtest GTest::gmock)
    gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        # Listing an instrumented binary's tests takes far more than the default five seconds on
        # a busy machine, and a timed-out listing fails the whole run.
        DISCOVERY_TIMEOUT 120
        TEST_LIST ${name}_discovered
        PROPERTIES TIMEOUT 120)
    # Discovery keeps only the first value of a list property, so the environment is set over the
    # discovered tests by a script that ctest runs after the discovery's own.
    set(environment_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_environment.cmake)
    file(CONFIGURE OUTPUT ${environment_script} CONTENT [=[
if(@name@_discovered)
    set_tests_properties(${@name@_discovered} PROPERTIES ENVIRONMENT "@KORVALIN_TEST_ENVIRONMENT@")
endif()
]=] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_script})
endfunction()
