# Fails unless the library given as LIB defines exactly the fourteen trace
# operations in its dynamic symbol table, and nothing else.
set(expected vdLogBuffer vdLogEnable vdLogEnterFunction_Execute vdLogEnterFunction_Prepare
    vdLogEnterFunction_PrepareEx vdLogLeaveFunction_Execute vdLogLeaveFunction_Prepare
    vdLogLevel vdLogNumber vdLogNumber64 vdLogOutput_Execute vdLogOutput_Prepare
    vdLogOutput_PrepareEx vdLogStruct)
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "${LIB} exports\n  ${found}\ninstead of\n  ${expected}")
endif()
