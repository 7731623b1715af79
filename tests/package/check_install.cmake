# Installs the build into a fresh prefix, then builds modules against it the
# two ways a module developer would: through find_package(KUVLog 10) with
# KUVLog::client and KUVLog::TOOL, and through pkg-config. The modules are
# not run: the installed library reads the machine's own settings folder,
# which tests never touch. A module that compiles the binding in links no
# trace library; one that links the tool library exports nothing of it.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/module_exports.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "${command}\n${out}")
  endif()
endfunction()

# The module links nothing of KUVLog: no libKUVLog.so among what it needs.
function(needs_no_trace_library module)
  execute_process(COMMAND readelf -d ${module} OUTPUT_VARIABLE dynamic)
  if(dynamic MATCHES "libKUVLog")
    message(FATAL_ERROR "${module} links the trace library:\n${dynamic}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file lib/libKUVLog.so lib/libTOOL.a include/KUVLog/KUVLog.h include/TOOL/Tool.h
        include/KUVLog/client/kuvLog.h include/KUVLog/client/kuvLog.c
        lib/pkgconfig/kuvlog.pc lib/pkgconfig/kuvlog-tool.pc lib/cmake/KUVLog/KUVLogConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installed tree lacks ${file}")
  endif()
endforeach()

# Any 10.x answers find_package(KUVLog 10); another major version does not.
foreach(row "10;TRUE" "10.0;TRUE" "10.9;FALSE" "9;FALSE" "11;FALSE")
  list(GET row 0 PACKAGE_FIND_VERSION)
  list(GET row 1 expected)
  string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}.0")
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  set(PACKAGE_VERSION_COMPATIBLE)
  include(${prefix}/lib/cmake/KUVLog/KUVLogConfigVersion.cmake)
  if(NOT "${PACKAGE_VERSION_COMPATIBLE}" STREQUAL "${expected}")
    message(FATAL_ERROR "find_package(KUVLog ${PACKAGE_FIND_VERSION}): compatible "
                        "'${PACKAGE_VERSION_COMPATIBLE}', expected ${expected}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
module_exports(${WORK_DIR}/consumer/libclient_module.so clientModuleCall)
needs_no_trace_library(${WORK_DIR}/consumer/libclient_module.so)
module_exports(${WORK_DIR}/consumer/libtool_module.so toolModuleStore)

# pkg-config: the binding's source from its variable, no library to link.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
function(pkg_config out)
  execute_process(COMMAND pkg-config ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
pkg_config(source --variable=client_source kuvlog)
get_filename_component(source "${source}" REALPATH)
if(NOT source STREQUAL "${prefix}/include/KUVLog/client/kuvLog.c")
  message(FATAL_ERROR "kuvlog's client_source is '${source}'")
endif()
pkg_config(flags --cflags --libs --static kuvlog)
if(flags MATCHES "-lKUVLog|-lTOOL")
  message(FATAL_ERROR "kuvlog.pc has a module link a library: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(pc_module ${WORK_DIR}/client_module_pc.so)
run(${CMAKE_C_COMPILER} -std=c11 -shared -fPIC -fvisibility=hidden -o ${pc_module}
    ${CONSUMER_DIR}/client_module.c ${source} ${flags})
module_exports(${pc_module} clientModuleCall)
needs_no_trace_library(${pc_module})

pkg_config(flags --cflags --libs kuvlog-tool)
separate_arguments(flags UNIX_COMMAND "${flags}")
set(pc_module ${WORK_DIR}/tool_module_pc.so)
run(${CMAKE_C_COMPILER} -std=c11 -shared -fPIC -fvisibility=hidden -o ${pc_module}
    ${CONSUMER_DIR}/tool_module.c ${flags})
module_exports(${pc_module} toolModuleStore)
