# Debian packages from the build folder: `cpack -G DEB` makes
#   libkuvlog      the runtime: libKUVLog.so, which loads libssl3's libcrypto
#                  at run time (the dependency scan cannot see that);
#   libkuvlog-dev  headers, libTOOL.a, the binding's sources, CMake and
#                  pkg-config files;
#   kuvtrace       the reader with its manual page and bash completion.
# Each carries a copyright file and a changelog; binaries are stripped.
set(KUVLOG_PACKAGE_MAINTAINER "KUVLog developers <kuvlog@example.org>" CACHE STRING
    "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME kuvlog)
# CPackDeb puts a summary that differs from its default before every
# package's description; at the default, each description's own first line
# is the package's synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR "KUVLog developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Without the reader in the build there is no kuvtrace package: it would hold
# its documents alone.
set(KUVLOG_PACKAGES runtime development)
if(KUVLOG_BUILD_READER)
  list(APPEND KUVLOG_PACKAGES tools)
endif()
set(CPACK_COMPONENTS_ALL ${KUVLOG_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KUVLOG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(KUVLOG_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KUVLOG_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkuvlog)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS libssl3)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "diagnostic trace library of the smart-card middleware
libKUVLog.so, which the middleware's modules open at run time to trace
their calls, messages and parameters into one file per thread, with the
values marked secure enciphered.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkuvlog-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkuvlog (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "diagnostic trace library - development files
The headers, the client binding's sources that a module compiles in, the
static tool library libTOOL.a, and the CMake and pkg-config files.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kuvtrace)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "reader of KUVLog trace files
kuvtrace shows KUVLog trace files as call trees, JSON or timelines, checks
them for damage, and tells and sets whether tracing is on.")

# Per package: /usr/share/doc/<package>/{copyright,changelog.gz}, and the
# lintian overrides, each with its reason (the runtime's unversioned SONAME
# among them).
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component ${KUVLOG_PACKAGES})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endforeach()
foreach(component runtime development)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The trigger refreshes the loader's cache; the maintainer scripts given here
# keep CPack from writing ones that call ldconfig themselves.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)

include(CPack)
