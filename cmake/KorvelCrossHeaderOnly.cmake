# The command-line tool's dependencies (CLI11, fmt, nlohmann-json) are header-only, so a
# cross-build can use the build machine's Debian packages of them. Their package files cannot
# be used as they are: they name /usr/include, which would put the build machine's C library
# headers ahead of the target's, and fmt's names the build machine's shared library. Instead
# each package is answered from find_package's redirect folder by a small config file that
# gives an interface target over a folder holding links to just that package's headers; fmt is
# used in its header-only form.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

set(korvel_header_only_root /usr/include)
set(korvel_header_only_dir ${CMAKE_BINARY_DIR}/header-only/include)
file(MAKE_DIRECTORY ${korvel_header_only_dir})

# korvel_header_only_package(Package TARGET target HEADERS folder VERSION version [DEFINES ...])
function(korvel_header_only_package package)
  cmake_parse_arguments(ARG "" "TARGET;HEADERS;VERSION" "DEFINES" ${ARGN})
  set(source ${korvel_header_only_root}/${ARG_HEADERS})
  if(NOT IS_DIRECTORY ${source})
    message(FATAL_ERROR "${package}: no headers in ${source} (scripts/install-deps.sh installs them)")
  endif()
  if(NOT EXISTS ${korvel_header_only_dir}/${ARG_HEADERS})
    file(CREATE_LINK ${source} ${korvel_header_only_dir}/${ARG_HEADERS} SYMBOLIC)
  endif()
  string(TOLOWER ${package} lower)
  set(config ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config.cmake)
  file(WRITE ${config}
    "# Written by cmake/KorvelCrossHeaderOnly.cmake: ${package}'s headers from the build machine.\n"
    "if(NOT TARGET ${ARG_TARGET})\n"
    "  add_library(${ARG_TARGET} INTERFACE IMPORTED)\n"
    "  set_target_properties(${ARG_TARGET} PROPERTIES\n"
    "    INTERFACE_INCLUDE_DIRECTORIES \"${korvel_header_only_dir}\"\n"
    "    INTERFACE_COMPILE_DEFINITIONS \"${ARG_DEFINES}\")\n"
    "endif()\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config-version.cmake
    "set(PACKAGE_VERSION \"${ARG_VERSION}\")\n"
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    "if(PACKAGE_FIND_VERSION AND PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)\n"
    "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
    "endif()\n"
    "if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)\n"
    "  set(PACKAGE_VERSION_EXACT TRUE)\n"
    "endif()\n")
endfunction()

# The versions, read from the headers themselves.
file(STRINGS ${korvel_header_only_root}/CLI/Version.hpp cli11_version
  REGEX "#define CLI11_VERSION \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" cli11_version "${cli11_version}")
file(STRINGS ${korvel_header_only_root}/fmt/core.h fmt_version REGEX "#define FMT_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" fmt_version "${fmt_version}")
math(EXPR fmt_major "${fmt_version} / 10000")
math(EXPR fmt_minor "${fmt_version} / 100 % 100")
math(EXPR fmt_patch "${fmt_version} % 100")
file(STRINGS ${korvel_header_only_root}/nlohmann/json.hpp json_version
  REGEX "version [0-9]+\\.[0-9]+\\.[0-9]+" LIMIT_COUNT 1)
string(REGEX REPLACE ".*version ([0-9]+\\.[0-9]+\\.[0-9]+).*" "\\1" json_version "${json_version}")

korvel_header_only_package(CLI11 TARGET CLI11::CLI11 HEADERS CLI VERSION ${cli11_version})
korvel_header_only_package(fmt TARGET fmt::fmt HEADERS fmt
  VERSION ${fmt_major}.${fmt_minor}.${fmt_patch} DEFINES FMT_HEADER_ONLY=1)
korvel_header_only_package(nlohmann_json TARGET nlohmann_json::nlohmann_json HEADERS nlohmann
  VERSION ${json_version})
