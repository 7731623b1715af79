# Compiler settings shared by every target, and the stricter ones of the
# library code itself (no exceptions, no RTTI).

add_compile_options(-Wall -Wextra)
if(KUVLOG_SANITIZE)
  add_compile_options(-fsanitize=${KUVLOG_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KUVLOG_SANITIZE})
endif()

# Applied to the tool library, the engine and the client binding.
add_library(kuvlog_library_options INTERFACE)
target_compile_options(kuvlog_library_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
