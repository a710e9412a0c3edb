# Checks what the built libvtl.so offers other programs: every symbol it
# defines for the dynamic linker is a function that vtl/vtl.h declares (so no
# part of the library, of the C++ runtime or of zlib leaks out to be relied
# on), and zlib comes from the system's shared libz.so.1 rather than a copy
# inside the library.
#
#   cmake -DLIBRARY=libvtl.so -DHEADER=vtl.h -DNM=nm -DREADELF=readelf -P exports_check.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var LIBRARY HEADER NM READELF)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "exports_check: ${var} is not set")
    endif()
endforeach()

file(STRINGS ${HEADER} declarations REGEX "^VTL_API ")
set(declared "")
foreach(line IN LISTS declarations)
    if(line MATCHES "(VTL_[A-Za-z0-9_]+)\\(")
        list(APPEND declared ${CMAKE_MATCH_1})
    endif()
endforeach()
if(NOT declared)
    message(FATAL_ERROR "exports_check: no VTL_API declaration found in ${HEADER}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_status)
if(NOT nm_status EQUAL 0)
    message(FATAL_ERROR "exports_check: ${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(exported "")
set(stray "")
foreach(line IN LISTS nm_lines)
    if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
        set(name ${CMAKE_MATCH_1})
        list(APPEND exported ${name})
        if(NOT name IN_LIST declared)
            list(APPEND stray ${name})
        endif()
    endif()
endforeach()
if(NOT exported)
    message(FATAL_ERROR "exports_check: ${LIBRARY} exports nothing")
endif()
if(stray)
    list(JOIN stray "\n  " stray_text)
    message(FATAL_ERROR "exports_check: ${LIBRARY} exports symbols that vtl.h does not declare:\n  ${stray_text}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE readelf_status)
if(NOT readelf_status EQUAL 0)
    message(FATAL_ERROR "exports_check: ${READELF} failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libz\\.so\\.1\\]")
    message(FATAL_ERROR "exports_check: ${LIBRARY} does not use the shared libz.so.1")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY}: ${count} functions of vtl.h exported, nothing else; zlib from libz.so.1")
