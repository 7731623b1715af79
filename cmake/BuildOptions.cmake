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

# A library's sources in `folder`: every .cc there, and of its platform/
# folder the one file for the system built for (`prefix`_<system>.cc), into
# `out`. A system without its file stops the configuration, naming the file a
# port is to add.
function(kuvlog_sources_with_platform out folder prefix library)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cc)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
  set(platform ${folder}/platform/${prefix}_${system}.cc)
  if(NOT EXISTS ${platform})
    message(FATAL_ERROR "${library} has no platform file for ${CMAKE_SYSTEM_NAME}: ${platform}")
  endif()
  set(${out} ${sources} ${platform} PARENT_SCOPE)
endfunction()
