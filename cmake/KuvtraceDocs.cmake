# kuvtrace(1) and kuvtrace's bash completion, written by kuvtrace itself from
# the definitions that print its --help, so that neither drifts from it.
# Included from tools/kuvtrace; run again as a script (cmake -P) by the build.
if(CMAKE_SCRIPT_MODE_FILE)
  foreach(what man-page bash-completion)
    execute_process(COMMAND ${KUVTRACE} --${what} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR text STREQUAL "")
      message(FATAL_ERROR "kuvtrace --${what} failed (${rc})")
    endif()
    set(${what} "${text}")
  endforeach()
  file(WRITE ${COMPLETION} "${bash-completion}")
  file(WRITE ${MAN_PAGE} "${man-page}")
  # Compressed as Debian ships manual pages: no name or time stamp inside.
  execute_process(COMMAND gzip -9nc ${MAN_PAGE} OUTPUT_FILE ${MAN_PAGE}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${MAN_PAGE}")
  endif()
  return()
endif()

# Cached, so that the installation and the tests find them from other folders.
set(KUVTRACE_MAN_PAGE ${PROJECT_BINARY_DIR}/share/man/man1/kuvtrace.1 CACHE INTERNAL "")
set(KUVTRACE_COMPLETION ${PROJECT_BINARY_DIR}/share/bash-completion/completions/kuvtrace
    CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${KUVTRACE_MAN_PAGE} ${KUVTRACE_MAN_PAGE}.gz ${KUVTRACE_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/man/man1
          ${PROJECT_BINARY_DIR}/share/bash-completion/completions
  COMMAND ${CMAKE_COMMAND} -DKUVTRACE=$<TARGET_FILE:kuvtrace> -DMAN_PAGE=${KUVTRACE_MAN_PAGE}
          -DCOMPLETION=${KUVTRACE_COMPLETION} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS kuvtrace ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "kuvtrace(1) and its bash completion")
add_custom_target(kuvtrace_docs ALL
                  DEPENDS ${KUVTRACE_MAN_PAGE}.gz ${KUVTRACE_COMPLETION})
