# Compiler settings shared by every target, the stricter ones of the
# library code itself (no exceptions, no RTTI), and how a library picks its
# platform file.

add_compile_options(-Wall -Wextra)
if(KUVLOG_SANITIZE)
  add_compile_options(-fsanitize=${KUVLOG_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KUVLOG_SANITIZE})
endif()

# Applied to the tool library, the engine and the client binding.
add_library(kuvlog_library_options INTERFACE)
target_compile_options(kuvlog_library_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# A library's sources in `folder`: every .cc there but the platform files
# (`prefix`_<system>.cc), and the one for the system built for, into `out`.
# A system without its file stops the configuration, naming the file a port
# is to add.
function(kuvlog_sources_with_platform out folder prefix library)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/${prefix}_[^/]*\\.cc$")
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
  set(platform ${folder}/${prefix}_${system}.cc)
  if(NOT EXISTS ${platform})
    message(FATAL_ERROR "${library} has no platform file for ${CMAKE_SYSTEM_NAME}: ${platform}")
  endif()
  set(${out} ${sources} ${platform} PARENT_SCOPE)
endfunction()
