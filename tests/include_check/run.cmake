# The include check, end to end (cmake -P): builds the three-library fixture with the tree's rules,
# first as it is, which must build, then with an upward include planted in the lowest library,
# which must fail with a message naming the file, the include and what the library may include.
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

file(REMOVE_RECURSE ${WORK})
file(COPY ${FIXTURE}/CMakeLists.txt ${FIXTURE}/engine DESTINATION ${WORK}/clean)
file(COPY ${FIXTURE}/CMakeLists.txt ${FIXTURE}/engine DESTINATION ${WORK}/planted)
# One include by the library path, one that climbs out of the folder by a relative path.
file(WRITE ${WORK}/planted/engine/low/planted.h
     "#pragma once\n#include \"high/high.h\"\n#  include \"../high/high.h\"\n")

build_fixture(${WORK}/clean result output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The fixture in order did not build:\n${output}")
endif()

build_fixture(${WORK}/planted result output)
message("${output}")
if(result EQUAL 0)
    message(FATAL_ERROR "The build accepted an include above the library.")
endif()
foreach(expected
        "Include outside the library order in korvalin_low"
        "low/planted.h includes \"high/high.h\" (high/high.h)"
        "low/planted.h includes \"../high/high.h\" (high/high.h)"
        "korvalin_low may include only: low/")
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "The failed build does not say: ${expected}")
    endif()
endforeach()
