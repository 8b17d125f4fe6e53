# Shared build rules: warnings, sanitizers and the one-library-per-folder convention.

set(KORVALIN_ROOT ${CMAKE_SOURCE_DIR})

add_library(korvalin_options INTERFACE)
target_compile_options(korvalin_options INTERFACE -Wall -Wextra)
target_include_directories(korvalin_options INTERFACE ${KORVALIN_ROOT}/engine ${KORVALIN_ROOT})
find_package(Threads REQUIRED)
target_link_libraries(korvalin_options INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

if(KORVALIN_SANITIZE)
    target_compile_options(korvalin_options INTERFACE
        -fsanitize=${KORVALIN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(korvalin_options INTERFACE -fsanitize=${KORVALIN_SANITIZE})
endif()

# korvalin_library(<target> DIR <folder> [EXCLUDE <regex>] [DEPS <targets>...])
# One static library from every .cpp below <folder>, except main.cpp and paths matching EXCLUDE.
function(korvalin_library target)
    cmake_parse_arguments(ARG "" "DIR;EXCLUDE" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC korvalin_options ${ARG_DEPS})
endfunction()

# Tests draw with Mesa's software rasteriser whatever GPU the machine has, so that pixels are the
# same everywhere, and with the Vulkan validation layer on: a test fails on any of its messages.
file(GLOB KORVALIN_LAVAPIPE_ICD /usr/share/vulkan/icd.d/lvp_icd.*.json)
set(KORVALIN_TEST_ENVIRONMENT SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
    KORVALIN_VULKAN_VALIDATION=1)
if(KORVALIN_SANITIZE MATCHES "thread")
    list(APPEND KORVALIN_TEST_ENVIRONMENT
        TSAN_OPTIONS=suppressions=${KORVALIN_ROOT}/tests/tsan_suppressions.txt)
endif()
if(KORVALIN_LAVAPIPE_ICD)
    list(GET KORVALIN_LAVAPIPE_ICD 0 KORVALIN_LAVAPIPE_ICD)
    list(APPEND KORVALIN_TEST_ENVIRONMENT VK_ICD_FILENAMES=${KORVALIN_LAVAPIPE_ICD})
endif()

# korvalin_test_suite(<folder> DEPS <targets>...)
# One GoogleTest binary from every .cpp in tests/<folder>/, discovered by ctest.
function(korvalin_test_suite folder)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    string(REPLACE "/" "_" name ${folder})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${KORVALIN_ROOT}/tests/${folder}/*.cpp)
    add_executable(${name}_tests ${sources})
    target_link_libraries(${name}_tests PRIVATE korvalin_test_support ${ARG_DEPS}
        GTest::gtest GTest::gmock)
    gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "${KORVALIN_TEST_ENVIRONMENT}")
endfunction()
