# The include check of one library (cmake -P): every header a file of the library names must lie
# in the library's own folder or in the folder of a library it depends on. Run by the build before
# the library compiles; a file that reaches elsewhere fails the build with the place and the way out.
#
# -DCONFIG=<file> sets:
#   LIBRARY  the target's name, for the message
#   DIRS     the library's folders (absolute); every .h, .cpp and .inl below them is read
#   ALLOWED  the folders it may include from (absolute): its own and its dependencies', transitively
#   REFUSED  the type names it may not declare (class or struct, forward or defined), which belong
#            to libraries above it (korvalin_reserve_types)
#   ROOMS    the sub-folders of the first of DIRS in their order, lowest first (may be empty)
#   ROOM_EXCEPTIONS  the includes allowed to run back up between rooms, as <file>:<header>
#   SEARCH   the include roots, in the compiler's order
#   BASES    the roots that folders are shown relative to in the message
# -DSTAMP=<file> is touched when every include is in order.

cmake_policy(SET CMP0057 NEW) # if(... IN_LIST ...) in script mode
include(${CONFIG})

function(shown_folder path out)
    foreach(base IN LISTS BASES)
        cmake_path(IS_PREFIX base "${path}" NORMALIZE inside)
        if(inside)
            cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${base}" OUTPUT_VARIABLE path)
            break()
        endif()
    endforeach()
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The file an include names, as the compiler finds it: a quoted include first beside the file that
# names it, then along the include roots. Empty for a header outside the project (the standard
# library, a system package), which the link dependencies govern.
function(resolve_include file quoted name out)
    set(candidates)
    if(quoted)
        cmake_path(GET file PARENT_PATH here)
        list(APPEND candidates "${here}")
    endif()
    list(APPEND candidates ${SEARCH})
    foreach(root IN LISTS candidates)
        if(EXISTS "${root}/${name}" AND NOT IS_DIRECTORY "${root}/${name}")
            cmake_path(SET found NORMALIZE "${root}/${name}")
            set(${out} "${found}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} "" PARENT_SCOPE)
endfunction()

# The rank of a file of the library among its rooms (out_rank), and its path below the library's
# folder (out_path). Files in the folder itself rank above every room; a file outside the folder
# has rank -1, a sub-folder missing from ROOMS rank -2.
list(GET DIRS 0 library_dir)
list(LENGTH ROOMS top_rank)
function(room_of path out_rank out_path)
    cmake_path(IS_PREFIX library_dir "${path}" NORMALIZE inside)
    if(NOT inside)
        set(${out_rank} -1 PARENT_SCOPE)
        return()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${library_dir}" OUTPUT_VARIABLE below)
    set(${out_path} "${below}" PARENT_SCOPE)
    string(FIND "${below}" "/" slash)
    if(slash EQUAL -1)
        set(${out_rank} ${top_rank} PARENT_SCOPE)
        return()
    endif()
    string(SUBSTRING "${below}" 0 ${slash} room)
    list(FIND ROOMS "${room}" rank)
    if(rank EQUAL -1)
        set(rank -2)
    endif()
    set(${out_rank} ${rank} PARENT_SCOPE)
endfunction()

set(files)
foreach(dir IN LISTS DIRS)
    file(GLOB_RECURSE found "${dir}/*.h" "${dir}/*.cpp" "${dir}/*.inl")
    list(APPEND files ${found})
endforeach()
list(SORT files)

set(allowed_shown)
foreach(dir IN LISTS ALLOWED)
    shown_folder("${dir}" shown)
    list(APPEND allowed_shown "${shown}/")
endforeach()
list(JOIN allowed_shown " " allowed_shown)

set(faults)
set(room_faults)
set(exceptions_used)
foreach(file IN LISTS files)
    if(ROOMS)
        room_of("${file}" file_rank file_path)
        if(file_rank EQUAL -2)
            list(APPEND room_faults "  ${file_path} lies in a sub-folder that is not a room")
        endif()
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line IN LISTS lines)
        string(REGEX MATCH "include[ \t]*([<\"])([^>\"]+)" ignored "${line}")
        set(name "${CMAKE_MATCH_2}")
        set(quoted OFF)
        if(CMAKE_MATCH_1 STREQUAL "\"")
            set(quoted ON)
        endif()
        resolve_include("${file}" ${quoted} "${name}" target)
        if(target STREQUAL "")
            continue()
        endif()
        set(permitted OFF)
        foreach(dir IN LISTS ALLOWED)
            cmake_path(IS_PREFIX dir "${target}" NORMALIZE inside)
            if(inside)
                set(permitted ON)
                break()
            endif()
        endforeach()
        if(NOT permitted)
            shown_folder("${file}" where)
            shown_folder("${target}" what)
            list(APPEND faults "  ${where} includes \"${name}\" (${what})")
        elseif(ROOMS AND file_rank GREATER_EQUAL 0)
            room_of("${target}" target_rank target_path)
            if(file_rank LESS target_rank OR target_rank EQUAL -2)
                set(exception "${file_path}:${target_path}")
                if(exception IN_LIST ROOM_EXCEPTIONS)
                    list(APPEND exceptions_used "${exception}")
                else()
                    list(APPEND room_faults "  ${file_path} includes \"${name}\"")
                endif()
            endif()
        endif()
    endforeach()
endforeach()
foreach(exception IN LISTS ROOM_EXCEPTIONS)
    if(NOT exception IN_LIST exceptions_used)
        list(APPEND room_faults "  the exception ${exception} is no longer needed: take it out")
    endif()
endforeach()

# A declaration at the start of a line: "class Unit;", "struct World final : Base {", ...
set(declared)
if(REFUSED)
    list(JOIN REFUSED "|" names)
    set(declaration "^[ \t]*(class|struct)[ \t]+(${names})([ \t]+final)?[ \t]*([;{:]|$)")
    foreach(file IN LISTS files)
        file(STRINGS "${file}" lines REGEX "${declaration}")
        foreach(line IN LISTS lines)
            string(REGEX MATCH "${declaration}" ignored "${line}")
            shown_folder("${file}" where)
            list(APPEND declared "  ${where} declares ${CMAKE_MATCH_2}")
        endforeach()
    endforeach()
endif()

if(declared)
    list(JOIN declared "\n" declared)
    list(JOIN REFUSED " " refused_shown)
    message(SEND_ERROR "Declaration of a type above the library in ${LIBRARY}:\n${declared}\n"
        "${LIBRARY} may not declare: ${refused_shown}\n"
        "Hold a plain view (foundation/math/node_poses.h), an owner word that the higher library "
        "gives, or an interface that it installs.")
endif()
if(faults)
    list(JOIN faults "\n" faults)
    message(FATAL_ERROR "Include outside the library order in ${LIBRARY}:\n${faults}\n"
        "${LIBRARY} may include only: ${allowed_shown}\n"
        "Add the library to its DEPS if the order puts it below ${LIBRARY}; otherwise declare an "
        "interface in ${LIBRARY} and let the higher library install it.")
endif()
if(room_faults)
    list(JOIN room_faults "\n" room_faults)
    list(JOIN ROOMS " " rooms_shown)
    shown_folder("${library_dir}" library_shown)
    message(FATAL_ERROR "Include above its room in ${LIBRARY}:\n${room_faults}\n"
        "The rooms of ${library_shown}/, lowest first: ${rooms_shown}; the files in ${library_shown}/ "
        "itself stand on them all. A file includes only from its own room and the rooms before it: "
        "move the header down, or split off the part the lower room needs.")
endif()
if(declared)
    return()
endif()
if(STAMP)
    file(TOUCH "${STAMP}")
endif()
