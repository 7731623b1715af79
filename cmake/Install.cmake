# Installed layout: the library, the tool library, the public headers, the
# client binding's sources, kuvtrace, and pkg-config and CMake package files.

include(CMakePackageConfigHelpers)

install(TARGETS KUVLog TOOL EXPORT KUVLogTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/KUVLog/KUVLog.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KUVLog)
install(FILES ${PROJECT_SOURCE_DIR}/TOOL/Tool.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TOOL)
file(GLOB _client_files ${PROJECT_SOURCE_DIR}/KUVLog/client/*.h
     ${PROJECT_SOURCE_DIR}/KUVLog/client/*.c)
install(FILES ${_client_files} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KUVLog/client)
if(TARGET kuvtrace)
  install(TARGETS kuvtrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT KUVLogTargets NAMESPACE KUVLog::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KUVLog)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KUVLogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KUVLogConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KUVLog
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KUVLogConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KUVLogConfig.cmake
        ${PROJECT_BINARY_DIR}/KUVLogConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KUVLog)

# The prefix is found from the .pc file's own place, so a tree installed with
# --prefix anywhere still resolves.
file(RELATIVE_PATH KUVLOG_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" KUVLOG_PC_TO_PREFIX "${KUVLOG_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kuvlog.pc.in ${PROJECT_BINARY_DIR}/kuvlog.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kuvlog.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
