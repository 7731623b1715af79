# Installed layout: the library, the tool library, the public headers, the
# client binding's sources, kuvtrace with its manual page and completion, and
# pkg-config and CMake package files. Three components, one Debian package
# each (cmake/Packaging.cmake): runtime, development, tools.

include(CMakePackageConfigHelpers)

# The library keeps the unversioned name "libKUVLog.so" as its SONAME: every
# module's binding opens it by that name at run time, as a plug-in is opened,
# and none links it; the runtime package must satisfy that name by itself.
install(TARGETS KUVLog EXPORT KUVLogTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS TOOL kuvlog_client EXPORT KUVLogTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/KUVLog/KUVLog.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KUVLog COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/TOOL/Tool.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TOOL
        COMPONENT development)
file(GLOB _client_files ${PROJECT_SOURCE_DIR}/KUVLog/client/*.h
     ${PROJECT_SOURCE_DIR}/KUVLog/client/*.c)
install(FILES ${_client_files} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KUVLog/client
        COMPONENT development)
if(TARGET kuvtrace)
  install(TARGETS kuvtrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET kuvtrace_docs)
  install(FILES ${KUVTRACE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  install(FILES ${KUVTRACE_COMPLETION}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tools)
endif()

install(EXPORT KUVLogTargets NAMESPACE KUVLog::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KUVLog COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KUVLogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KUVLogConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KUVLog
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# find_package(KUVLog 10) takes any 10.x: the fourteen operations and the
# binding's lookup by name stay within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KUVLogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KUVLogConfig.cmake
        ${PROJECT_BINARY_DIR}/KUVLogConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KUVLog COMPONENT development)

# The prefix is found from the .pc file's own place, so a tree installed with
# --prefix anywhere still resolves. kuvlog.pc is for modules (the binding),
# kuvlog-tool.pc for the tool library.
file(RELATIVE_PATH KUVLOG_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" KUVLOG_PC_TO_PREFIX "${KUVLOG_PC_TO_PREFIX}")
foreach(pc kuvlog kuvlog-tool)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()

include(Packaging)
