# cpack -G DEB from the build folder: the runtime, development and tools
# packages hold what each should and nothing of the others, declare what they
# need (the runtime also libssl3, which it loads at run time), carry the
# ldconfig trigger, a copyright file and stripped binaries; lintian, where it
# is installed, finds no error.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\n${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run(ignored cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})

# package | files it holds | files it must not hold | what it depends on
set(rows
  "libkuvlog|usr/lib/libKUVLog.so usr/share/doc/libkuvlog/copyright|usr/include usr/bin usr/lib/libTOOL.a|libssl3,libc6"
  "libkuvlog-dev|usr/include/KUVLog/KUVLog.h usr/include/KUVLog/client/kuvLog.c usr/include/KUVLog/client/kuvLog.h usr/include/TOOL/Tool.h usr/lib/libTOOL.a usr/lib/cmake/KUVLog/KUVLogConfig.cmake usr/lib/cmake/KUVLog/KUVLogConfigVersion.cmake usr/lib/pkgconfig/kuvlog.pc usr/lib/pkgconfig/kuvlog-tool.pc usr/share/doc/libkuvlog-dev/copyright|usr/lib/libKUVLog.so usr/bin|libkuvlog (= ${VERSION})"
  "kuvtrace|usr/bin/kuvtrace usr/share/man/man1/kuvtrace.1.gz usr/share/bash-completion/completions/kuvtrace usr/share/doc/kuvtrace/copyright|usr/lib usr/include|libssl3")
set(debs)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 package)
  list(GET row 1 present)
  list(GET row 2 absent)
  list(GET row 3 needs)
  set(deb ${WORK_DIR}/${package}_${VERSION}_amd64.deb)
  if(NOT EXISTS ${deb})
    message(FATAL_ERROR "cpack made no ${package} package")
  endif()
  list(APPEND debs ${deb})
  run(listing dpkg-deb -c ${deb})
  separate_arguments(present UNIX_COMMAND "${present}")
  foreach(file IN LISTS present)
    if(NOT listing MATCHES " \\./${file}\n")
      message(FATAL_ERROR "${package} lacks ${file}:\n${listing}")
    endif()
  endforeach()
  separate_arguments(absent UNIX_COMMAND "${absent}")
  foreach(file IN LISTS absent)
    if(listing MATCHES " \\./${file}")
      message(FATAL_ERROR "${package} holds ${file}, which belongs elsewhere:\n${listing}")
    endif()
  endforeach()
  run(depends dpkg-deb -f ${deb} Depends)
  string(REPLACE "," ";" needs "${needs}")
  foreach(need IN LISTS needs)
    string(FIND "${depends}" "${need}" at)
    # libc6 comes from the dependency scan, which needs dpkg-shlibdeps.
    if(at EQUAL -1 AND (SHLIBDEPS OR NOT need STREQUAL "libc6"))
      message(FATAL_ERROR "${package} does not depend on ${need}: ${depends}")
    endif()
  endforeach()
endforeach()

run(triggers dpkg-deb -I ${WORK_DIR}/libkuvlog_${VERSION}_amd64.deb triggers)
if(NOT triggers MATCHES "activate-noawait ldconfig")
  message(FATAL_ERROR "the runtime package has no ldconfig trigger:\n${triggers}")
endif()

# Stripped: no symbol table and no debugging sections left in the binaries.
set(unpacked ${WORK_DIR}/unpacked)
foreach(deb IN LISTS debs)
  run(ignored dpkg-deb -x ${deb} ${unpacked})
endforeach()
foreach(binary usr/lib/libKUVLog.so usr/bin/kuvtrace)
  run(sections readelf -S -W ${unpacked}/${binary})
  if(sections MATCHES "\\.symtab|\\.debug_")
    message(FATAL_ERROR "${binary} is not stripped:\n${sections}")
  endif()
endforeach()

if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --fail-on error ${debs} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian finds errors:\n${report}")
  endif()
  message(STATUS "lintian:\n${report}")
else()
  message(STATUS "lintian is not installed: the packages were not linted")
endif()
