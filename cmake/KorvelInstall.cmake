# Install rules: the three libraries, the public headers, a CMake package with one component
# per library, a pkg-config file per library, the udev rule and, when asked, the Python package.
#
# Install components, one per Debian package (cmake/KorvelPackaging.cmake):
#   runtime  libkorvel.so.*, the udev rule    dev     headers, .so links, CMake and pkg-config files
#   sim      libkorvel-sim.so.*               tool    bin/korvel and its shell completion
#   decode   libkorvel-decode.so.*            python  the Python package
include(CMakePackageConfigHelpers)

set(KORVEL_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvel)

# korvel_install_library(target COMPONENT name): the library with its .so link in `dev`, and
# its own export file, korvel-<name>-targets.cmake, that korvelConfig.cmake reads.
function(korvel_install_library target)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  install(TARGETS ${target} EXPORT ${target}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ARG_COMPONENT} NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ARG_COMPONENT}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${target}-targets NAMESPACE korvel:: FILE ${target}-targets.cmake
    DESTINATION ${KORVEL_CMAKE_INSTALL_DIR} COMPONENT dev)
endfunction()

korvel_install_library(korvel COMPONENT runtime)
if(TARGET korvel-sim)
  korvel_install_library(korvel-sim COMPONENT sim)
endif()
korvel_install_library(korvel-decode COMPONENT decode)

install(DIRECTORY include/korvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  PATTERN "*.in" EXCLUDE)
install(FILES ${KORVEL_GENERATED_INCLUDE_DIR}/korvel/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvel COMPONENT dev)

configure_package_config_file(cmake/korvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvelConfig.cmake
  INSTALL_DESTINATION ${KORVEL_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvelConfig.cmake ${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
  DESTINATION ${KORVEL_CMAKE_INSTALL_DIR} COMPONENT dev)

# pkg-config files are written when they are installed, so that they name the prefix that
# `cmake --install --prefix` (or the packaging) gives, not the one configured.
function(korvel_install_pkgconfig target description)
  set(pc ${PROJECT_BINARY_DIR}/pkgconfig/${target}.pc)
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  # The Windows bundle is unpacked anywhere: its prefix is found from the file's own folder.
  set(pc_prefix "\${CMAKE_INSTALL_PREFIX}")
  if(WIN32)
    set(pc_prefix "\\\${pcfiledir}/../..")
  endif()
  install(CODE "
    set(KORVEL_PC_PREFIX \"${pc_prefix}\")
    set(KORVEL_PC_LIBDIR [[${pc_LIBDIR}]])
    set(KORVEL_PC_INCLUDEDIR [[${pc_INCLUDEDIR}]])
    set(KORVEL_PC_NAME [[${target}]])
    set(KORVEL_PC_DESCRIPTION [[${description}]])
    set(KORVEL_PC_VERSION [[${PROJECT_VERSION}]])
    configure_file([[${PROJECT_SOURCE_DIR}/cmake/korvel.pc.in]] [[${pc}]] @ONLY)"
    COMPONENT dev)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

korvel_install_pkgconfig(korvel "Driver library of the transceiver management-bus test instruments")
if(TARGET korvel-sim)
  korvel_install_pkgconfig(korvel-sim
    "Simulated bench of the transceiver management-bus test instruments, with the driver library's functions")
endif()
korvel_install_pkgconfig(korvel-decode "I2C bus decoder and capture-file readers of korvel")

# The udev rule gives the logged-in user and the plugdev group the instruments without root.
# It must go where udev reads rules, which is not under an arbitrary prefix. By default it goes
# to udev's own folder (the udevdir of pkg-config udev) when the prefix is /usr or /usr/local,
# and under any other prefix (a virtual environment, a staging folder, a home directory) to
# <prefix>/lib/udev/rules.d, so that such an install never writes outside its prefix.
# KORVEL_UDEV_RULES_DIR names the folder instead (relative: under the prefix); OFF installs none.
if(TARGET korvel_libusb_layer)
  set(KORVEL_UDEV_RULES_DIR "" CACHE STRING
    "Folder of the installed udev rule (empty: udev's own for /usr and /usr/local; relative: under the prefix; OFF: none)")
  set(korvel_rule ${PROJECT_SOURCE_DIR}/packaging/udev/70-korvel.rules)
  if(KORVEL_UDEV_RULES_DIR STREQUAL "")
    set(korvel_udev_rules /lib/udev/rules.d)
    if(NOT CMAKE_CROSSCOMPILING)
      find_package(PkgConfig QUIET)
      if(PKG_CONFIG_FOUND)
        pkg_get_variable(korvel_udevdir udev udevdir)
        if(korvel_udevdir)
          set(korvel_udev_rules ${korvel_udevdir}/rules.d)
        endif()
      endif()
    endif()
    install(CODE "set(KORVEL_UDEV_RULE [[${korvel_rule}]])
      set(KORVEL_UDEV_SYSTEM_RULES_DIR [[${korvel_udev_rules}]])" COMPONENT runtime)
    install(SCRIPT cmake/KorvelInstallUdevRule.cmake COMPONENT runtime)
  elseif(KORVEL_UDEV_RULES_DIR)
    install(FILES ${korvel_rule} DESTINATION ${KORVEL_UDEV_RULES_DIR} COMPONENT runtime)
  endif()
endif()

# The tool's manual page, made from its --help by help2man where that is installed.
if(TARGET korvel-cli AND NOT CMAKE_CROSSCOMPILING)
  find_program(KORVEL_HELP2MAN help2man)
  find_program(KORVEL_GZIP gzip)
  if(KORVEL_HELP2MAN AND KORVEL_GZIP)
    set(korvel_man ${PROJECT_BINARY_DIR}/man/korvel.1)
    add_custom_command(OUTPUT ${korvel_man}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${KORVEL_HELP2MAN} --no-info --no-discard-stderr
        --version-string=${PROJECT_VERSION} --source=korvel
        "--name=drive the transceiver management-bus test instruments and decode I2C captures"
        --output=${korvel_man} $<TARGET_FILE:korvel-cli>
      COMMAND ${KORVEL_GZIP} -9nf ${korvel_man}
      DEPENDS korvel-cli
      COMMENT "Manual page of korvel")
    add_custom_target(korvel_manual_page ALL DEPENDS ${korvel_man}.gz)
    install(FILES ${korvel_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()

# The Python package, for the system's python3 (Debian reads /usr/lib/python3/dist-packages).
# `pip install ./python` is the way for a virtual environment; this is for the packages.
option(KORVEL_INSTALL_PYTHON "Install the Python package under KORVEL_PYTHON_INSTALL_DIR" OFF)
set(KORVEL_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Folder of the installed Python package (relative: under the prefix)")
if(KORVEL_INSTALL_PYTHON)
  find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
  # The package's metadata as setuptools writes it from python/setup.py, so that
  # importlib.metadata and pip see its version; written into the build tree only.
  set(korvel_egg_info ${PROJECT_BINARY_DIR}/python/korvel.egg-info)
  add_custom_command(OUTPUT ${korvel_egg_info}/PKG-INFO
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/python
    COMMAND ${Python3_EXECUTABLE} setup.py -q egg_info --egg-base ${PROJECT_BINARY_DIR}/python
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python
    DEPENDS ${PROJECT_SOURCE_DIR}/python/setup.py ${PROJECT_SOURCE_DIR}/CMakeLists.txt
    COMMENT "Python package metadata")
  add_custom_target(korvel_python_metadata ALL DEPENDS ${korvel_egg_info}/PKG-INFO)
  install(DIRECTORY python/korvel DESTINATION ${KORVEL_PYTHON_INSTALL_DIR} COMPONENT python
    PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
  install(FILES ${korvel_egg_info}/PKG-INFO ${korvel_egg_info}/top_level.txt
    ${korvel_egg_info}/requires.txt ${korvel_egg_info}/dependency_links.txt
    DESTINATION ${KORVEL_PYTHON_INSTALL_DIR}/korvel-${PROJECT_VERSION}.egg-info COMPONENT python)
endif()
