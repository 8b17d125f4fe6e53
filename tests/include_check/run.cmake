# The include check, end to end (cmake -P): builds the three-library fixture with the tree's rules,
# first as it is, which must build, then with an upward include planted in the lowest library,
# which must fail with a message naming the file, the include and what the library may include,
# then with declarations of the type the middle library reserves planted in the lowest, which must
# fail naming the file and the type, then with an include from the top library's lower room to its
# higher one, and with the include its exception lists taken away, which must both fail.
# -DFIXTURE=<this folder> -DWORK=<scratch folder> -DCMAKE_DIR=<the tree's cmake folder>

function(build_fixture source out_result out_output)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${source}/build -G Ninja
                        -DKORVALIN_CMAKE_DIR=${CMAKE_DIR}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${source}/build
                        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    endif()
    set(${out_result} ${result} PARENT_SCOPE)
    set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# Builds the fixture at source, which must fail saying every one of the texts after what; the
# output is left in refused_output.
function(expect_refused source what)
    build_fixture(${source} result output)
    message("${output}")
    if(result EQUAL 0)
        message(FATAL_ERROR "The build accepted ${what}.")
    endif()
    foreach(expected IN LISTS ARGN)
        string(FIND "${output}" "${expected}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "The failed build does not say: ${expected}")
        endif()
    endforeach()
    set(refused_output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(COPY ${FIXTURE}/CMakeLists.txt ${FIXTURE}/engine DESTINATION ${WORK}/clean)
file(COPY ${FIXTURE}/CMakeLists.txt ${FIXTURE}/engine DESTINATION ${WORK}/planted)
file(COPY ${FIXTURE}/CMakeLists.txt ${FIXTURE}/engine DESTINATION ${WORK}/declared)
file(COPY ${FIXTURE}/CMakeLists.txt ${FIXTURE}/engine DESTINATION ${WORK}/rooms)
# One include by the library path, one that climbs out of the folder by a relative path.
file(WRITE ${WORK}/planted/engine/low/planted.h
     "#pragma once\n#include \"high/high.h\"\n#  include \"../high/high.h\"\n")

build_fixture(${WORK}/clean result output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The fixture in order did not build:\n${output}")
endif()

expect_refused(${WORK}/planted "an include above the library"
    "Include outside the library order in korvalin_low"
    "low/planted.h includes \"high/high.h\" (high/high.h)"
    "low/planted.h includes \"../high/high.h\" (high/high.h)"
    "korvalin_low may include only: low/")

# A forward declaration in a header and a definition in a source; a longer name that starts with
# the reserved one is no declaration of it.
file(WRITE ${WORK}/declared/engine/low/declared.h "#pragma once\nclass Handle;\nclass HandleSet;\n")
file(WRITE ${WORK}/declared/engine/low/declared.cpp
     "namespace other {\n  struct Handle final {\n    int value;\n  };\n}\n")
expect_refused(${WORK}/declared "a declaration of a type above the library"
    "Declaration of a type above the library in korvalin_low"
    "low/declared.h declares Handle"
    "low/declared.cpp declares Handle"
    "korvalin_low may not declare: Handle")
string(FIND "${refused_output}" "declares HandleSet" at)
if(NOT at EQUAL -1)
    message(FATAL_ERROR "The check took HandleSet for Handle.")
endif()

# An include back up between rooms, in a source beside one that a listed exception allows; and,
# with the exception's include gone, the exception left standing.
file(WRITE ${WORK}/rooms/engine/top/inner/planted.cpp "#include \"top/outer/outer.h\"\n")
file(REMOVE ${WORK}/rooms/engine/top/inner/excepted.h)
expect_refused(${WORK}/rooms "an include above its room"
    "Include above its room in korvalin_top"
    "inner/planted.cpp includes \"top/outer/outer.h\""
    "the exception inner/excepted.h:outer/outer.h is no longer needed"
    "The rooms of top/, lowest first: inner outer")
