# Fails unless the dynamic symbols that LIBRARY defines are exactly the global
# names of EXPORT_MAP.
file(STRINGS ${EXPORT_MAP} map_lines REGEX "^[ \t]+vdLog[A-Za-z0-9_]+;")
set(expected)
foreach(line IN LISTS map_lines)
  string(REGEX REPLACE "[ \t;]" "" name "${line}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH expected expected_count)
if(NOT expected_count EQUAL 14)
  message(FATAL_ERROR "the export map names ${expected_count} functions, not 14")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/module_exports.cmake)
module_exports(${LIBRARY} ${expected})
message(STATUS "${LIBRARY} exports exactly the ${expected_count} trace operations")
