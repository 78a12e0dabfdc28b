# Warnings are set on targets, not globally, so that a parent project is not affected.
# korvel_set_warnings(target [RELAXED]): the library and the tools get the strict set, which
# includes the conversion checks; test programs (RELAXED), full of literal bytes and counts
# handed to the exports' narrow types, get the common set.
function(korvel_set_warnings target)
  cmake_parse_arguments(ARG "RELAXED" "" "" ${ARGN})
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(NOT ARG_RELAXED)
      target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion -Wshadow
        $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
    endif()
  endif()
  if(KORVEL_WERROR)
    if(MSVC)
      target_compile_options(${target} PRIVATE /WX)
    else()
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
