# The version of each shared library's binary interface, apart from the project version.
#
# The project version (project() in the top CMakeLists.txt) names a release: the packages,
# korvel/version.h, the pkg-config and CMake package files, the Python package and the tool's
# --version all carry it. Each library also keeps the version of its own interface, MAJOR.MINOR.PATCH:
#   MAJOR  the SONAME (libkorvel-decode.so.MAJOR); raised when a function is removed or changes
#          its arguments, result or meaning, so that old programs are refused rather than broken.
#   MINOR  raised in a release that adds functions (or enum values, or fields at the end of a
#          struct the caller never allocates); PATCH goes back to 0.
#   PATCH  raised in a release that changes the library without changing its interface.
# The file is lib<name>.so.MAJOR.MINOR.PATCH, so a program reads a loaded library's interface
# version from its real file name. docs/versioning.md has the rules and the release checklist.
#
# The driver library exports exactly its 36 functions, with their ordinals on Windows, and
# that table never changes: its MAJOR stays 0 and its MINOR never moves.
set(KORVEL_ABI_VERSION_korvel 0.0.0)
set(KORVEL_ABI_VERSION_korvel-sim 0.0.0)
set(KORVEL_ABI_VERSION_korvel-decode 0.0.0)

# korvel_set_abi_version(target): the library's file version and SONAME from the list above.
function(korvel_set_abi_version target)
  set(version "${KORVEL_ABI_VERSION_${target}}")
  if(NOT version MATCHES "^([0-9]+)\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "No ABI version for ${target} in cmake/KorvelVersions.cmake")
  endif()
  set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${CMAKE_MATCH_1})
endfunction()
