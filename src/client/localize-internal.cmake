# Makes the internal symbols of the static client library's one object local:
#   cmake -DOBJECT=FILE -DREADELF=... -DOBJCOPY=... -P localize-internal.cmake
#
# Internal means hidden: everything but the interface is compiled with hidden
# visibility. Symbols of COMDAT groups (inline functions and template
# instances) stay as they are: when an application has the same group, the
# linker keeps one copy, and a local symbol in the discarded one would leave
# its references dangling. Those are defined identically wherever they
# appear; the ones an application could define differently, out-of-line
# functions such as FileHandle::reset, become local.
cmake_policy(VERSION 3.25)

foreach(variable OBJECT READELF OBJCOPY)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -gW ${OBJECT} OUTPUT_VARIABLE groups RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -g ${OBJECT} failed")
endif()
set(in_group "")
string(REPLACE "\n" ";" group_lines "${groups}")
foreach(line IN LISTS group_lines)
  # Member lines: "   [    5]   .text._ZN..." (the group headers have text before the bracket).
  if(line MATCHES "^ +\\[ *([0-9]+)\\] +[^ ]")
    list(APPEND in_group ${CMAKE_MATCH_1})
  endif()
endforeach()

execute_process(COMMAND ${READELF} -sW ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -s ${OBJECT} failed")
endif()
set(internal "")
string(REPLACE "\n" ";" symbol_lines "${symbols}")
foreach(line IN LISTS symbol_lines)
  if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ [A-Z_]+ +(GLOBAL|WEAK) +HIDDEN +([0-9]+) ([^ ]+)$")
    set(section ${CMAKE_MATCH_2})
    set(name ${CMAKE_MATCH_3})
    if(NOT section IN_LIST in_group)
      string(APPEND internal "${name}\n")
    endif()
  endif()
endforeach()

file(WRITE ${OBJECT}.internal "${internal}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OBJECT}.internal ${OBJECT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objcopy --localize-symbols ${OBJECT} failed")
endif()
