# Packages made by CPack from the install components (cmake/KorvelInstall.cmake):
#   cmake --build --preset release --target package
# On Linux: one Debian package per component, named as Debian names them (a shared library's
# package after its SONAME), in files that all begin with "korvel" so that
# `apt-get install ./korvel*.deb` takes the whole set.

set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "The korvel developers")
set(CPACK_PACKAGE_CONTACT "The korvel developers <korvel-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: the DEB generator would put it in front of every
# package's own description.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/out/" "__pycache__" "\\\\.pyc$")

# Component -> package. A library's package is named after its SONAME, so a new interface
# MAJOR (cmake/KorvelVersions.cmake) gives a new package that installs beside the old one.
set(korvel_components runtime sim decode dev)
foreach(pair runtime:korvel sim:korvel-sim decode:korvel-decode)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 library)
  string(REGEX MATCH "^[0-9]+" major "${KORVEL_ABI_VERSION_${library}}")
  set(korvel_package_${component} lib${library}${major})
endforeach()
set(korvel_package_dev libkorvel-dev)
set(korvel_package_tool korvel)
set(korvel_package_python python3-korvel)
if(TARGET korvel-cli)
  list(APPEND korvel_components tool)
endif()
if(KORVEL_INSTALL_PYTHON)
  list(APPEND korvel_components python)
endif()
if(NOT TARGET korvel-sim)
  list(REMOVE_ITEM korvel_components sim)
endif()
set(CPACK_COMPONENTS_ALL ${korvel_components})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(korvel_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  find_program(KORVEL_DPKG dpkg)
  if(KORVEL_DPKG AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    execute_process(COMMAND ${KORVEL_DPKG} --print-architecture
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Our own libraries are not in the package database yet: let dpkg-shlibdeps find them in
  # the build tree; the dependencies on them are written out below.
  get_target_property(korvel_decode_dir korvel-decode BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${korvel_decode_dir})
  # Programs built against this release need at least this release (the interfaces only grow).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(korvel_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
  set(korvel_same "(= ${korvel_deb_version})")
  set(korvel_libraries "${korvel_package_runtime} ${korvel_same}, ${korvel_package_decode} ${korvel_same}")
  if(TARGET korvel-sim)
    string(APPEND korvel_libraries ", ${korvel_package_sim} ${korvel_same}")
  endif()

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "driver library for the transceiver management-bus test instruments
The library through which test programs drive the USB instruments that
sit on the I2C management bus of pluggable optical-transceiver modules
(QSFP, QSFP-DD, SFP, OSFP, SFP-DD): supply and bus captures, monitor
levels, I2C master transfers, an emulated slave EEPROM, sideband signals
and pull-ups, and the decoding of captured I2C waveforms. It reaches the
instruments through libusb; its udev rule gives the user at the seat and
the plugdev group access without root.")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${korvel_debian}/runtime/postinst ${korvel_debian}/runtime/postrm
    ${korvel_debian}/shared-library/triggers)

  set(CPACK_DEBIAN_SIM_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_SIM_DESCRIPTION
    "simulated bench of the transceiver management-bus test instruments
A library with the same functions as the driver library, answered by
simulated instruments with a virtual transceiver module behind each, and
a control interface to attach and unplug instruments, inject faults,
read the log of requests and run on a virtual clock: for developing and
testing host programs without hardware.")
  set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_EXTRA ${korvel_debian}/shared-library/triggers)

  set(CPACK_DEBIAN_DECODE_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DECODE_DESCRIPTION
    "I2C bus decoder and capture-file readers of korvel
Reads I2C captures (CSV, sigrok session files, VCD), decodes what
crossed the bus with its bus errors, and measures the bus timing against
standard mode, fast mode and fast-mode plus.")
  set(CPACK_DEBIAN_DECODE_PACKAGE_CONTROL_EXTRA ${korvel_debian}/shared-library/triggers)

  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${korvel_libraries}")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
    "development files of the korvel libraries
Headers, pkg-config files (korvel, korvel-sim, korvel-decode) and the
CMake package (find_package(korvel COMPONENTS sim decode) with the
targets korvel::korvel, korvel::sim and korvel::decode) for building
programs against the driver library, the simulated bench and the bus
decoder.")

  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
  # The tool loads the driver or the simulation library at run time: no link shows them.
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${korvel_libraries}")
  set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "command-line tool for the transceiver management-bus test instruments
korvel identifies the instruments, reads and writes the registers of the
module behind them, prints the module's identity and diagnostics in the
manner of ethtool -m, captures the bus, the supply and the sideband
signals, and decodes I2C capture files. korvel --sim runs every command
on the simulated bench.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  string(REPLACE "(=" "(>=" korvel_libraries_at_least "${korvel_libraries}")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.9), python3-numpy, ${korvel_libraries_at_least}")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-matplotlib)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python binding of the korvel libraries
Drives the transceiver management-bus test instruments and their
simulated bench from Python (ctypes over the installed libraries), with
captures as NumPy arrays, and decodes I2C captures with the driver
library's waveform functions and the bus decoder.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${korvel_debian}/python/postinst ${korvel_debian}/python/prerm)

  # Debian's documentation of each package: the copyright file (the licence), its changelog
  # and the project's. Only the packages carry them (EXCLUDE_FROM_ALL: not a plain install).
  find_program(KORVEL_GZIP gzip REQUIRED)
  set(korvel_doc ${PROJECT_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${korvel_doc})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${korvel_debian}/lintian/all ${korvel_debian}/lintian/shared-library)

  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE korvel_license_lines)
  list(FIND korvel_license_lines "" korvel_first_blank)
  list(GET korvel_license_lines 2 korvel_copyright_line)
  string(REGEX REPLACE "^Copyright \\(c\\) " "" korvel_copyright "${korvel_copyright_line}")
  list(SUBLIST korvel_license_lines 4 -1 korvel_license_body)
  set(korvel_license_text "")
  foreach(line IN LISTS korvel_license_body)
    if(line STREQUAL "")
      string(APPEND korvel_license_text " .\n")
    else()
      string(APPEND korvel_license_text " ${line}\n")
    endif()
  endforeach()
  file(WRITE ${korvel_doc}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: korvel\n"
    "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n\n"
    "Files: *\n"
    "Copyright: ${korvel_copyright}\n"
    "License: MIT\n${korvel_license_text}")

  # The date of the last commit, so that the same tree gives the same packages.
  set(korvel_epoch "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE korvel_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(korvel_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(korvel_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${korvel_epoch})
  endif()
  string(TIMESTAMP korvel_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${korvel_saved_epoch}")
  file(WRITE ${korvel_doc}/changelog.Debian
    "korvel (${korvel_deb_version}) unstable; urgency=medium\n\n"
    "  * korvel ${PROJECT_VERSION}: changelog.gz beside this file says what it brings.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${korvel_date}\n")
  execute_process(COMMAND ${KORVEL_GZIP} -9nc ${korvel_doc}/changelog.Debian
    OUTPUT_FILE ${korvel_doc}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${KORVEL_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    OUTPUT_FILE ${korvel_doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

  foreach(component IN LISTS korvel_components)
    string(TOUPPER ${component} upper)
    set(package ${korvel_package_${component}})
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    if(package STREQUAL "korvel")
      set(file_stem korvel)
    else()
      set(file_stem korvel-${package})
    endif()
    if(component STREQUAL "python")
      set(arch all)
    else()
      set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
    endif()
    set(CPACK_DEBIAN_${upper}_FILE_NAME "${file_stem}_${korvel_deb_version}_${arch}.deb")
    install(FILES ${korvel_doc}/copyright ${korvel_doc}/changelog.Debian.gz ${korvel_doc}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
    # lintian's overrides, each with the reason in a comment.
    file(READ ${korvel_debian}/lintian/all overrides)
    if(component MATCHES "^(sim|decode)$")
      file(READ ${korvel_debian}/lintian/shared-library more)
      string(APPEND overrides "${more}")
    endif()
    file(WRITE ${korvel_doc}/lintian/${package} "${overrides}")
    install(FILES ${korvel_doc}/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
elseif(WIN32)
  # One archive of everything, for unpacking anywhere.
  include(${PROJECT_SOURCE_DIR}/cmake/KorvelPackageWindows.cmake)
endif()

include(CPack)
