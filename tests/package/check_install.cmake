# Installs the build into a fresh prefix, then builds a small C program
# against it twice: through find_package(KUVLog) and through pkg-config. The
# programs are not run: the installed library reads the machine's own
# settings folder, which tests never touch.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "${command}\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file lib/libKUVLog.so lib/libTOOL.a include/KUVLog/KUVLog.h include/TOOL/Tool.h
        include/KUVLog/client/kuvLog.h include/KUVLog/client/kuvLog.c
        lib/pkgconfig/kuvlog.pc lib/cmake/KUVLog/KUVLogConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installed tree lacks ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs --static kuvlog OUTPUT_VARIABLE flags
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know kuvlog")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CMAKE_C_COMPILER} -std=c11 -o ${WORK_DIR}/consumer_pc ${CONSUMER_DIR}/consumer.c
    ${prefix}/include/KUVLog/client/kuvLog.c ${flags} -ldl -Wl,-rpath,${prefix}/lib)
