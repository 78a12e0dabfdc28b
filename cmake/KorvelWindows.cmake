# What the Windows build adds to its DLLs and the executable: a version resource, the
# executable's manifest, and import libraries in the format Visual Studio's linker reads.
# Every function here does nothing on other systems.

# The holder of the copyright, the "company" of the version resources: the LICENSE's line.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE korvel_copyright_line REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9, -]+ *" "" KORVEL_COPYRIGHT_HOLDER "${korvel_copyright_line}")
set(KORVEL_COPYRIGHT "${korvel_copyright_line}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# What each file says it is (FileDescription).
set(KORVEL_DESCRIPTION_korvel "korvel driver library for the transceiver management-bus test instruments")
set(KORVEL_DESCRIPTION_korvel-sim "korvel simulated bench, with the driver library's functions")
set(KORVEL_DESCRIPTION_korvel-decode "korvel I2C bus decoder and capture-file readers")
set(KORVEL_DESCRIPTION_korvel-cli "korvel command-line tool")

# korvel_windows_resources(target [FILE_VERSION x.y.z]): the version resource, from the project
# version (the product's) and the file's own version: by default the library's interface version
# from cmake/KorvelVersions.cmake, else the project version, so that `korvel --version` reads
# the same numbers from a DLL as from a Linux library's file name. An executable also gets the
# manifest of cmake/korvel.manifest.in.
function(korvel_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FILE_VERSION" "" ${ARGN})
  set(file_version "${ARG_FILE_VERSION}")
  if(NOT file_version)
    set(file_version "${KORVEL_ABI_VERSION_${target}}")
  endif()
  if(NOT file_version)
    set(file_version ${PROJECT_VERSION})
  endif()
  if(NOT DEFINED KORVEL_DESCRIPTION_${target})
    message(FATAL_ERROR "No description for ${target} in cmake/KorvelWindows.cmake")
  endif()
  foreach(kind file product)
    if(kind STREQUAL "file")
      set(version ${file_version})
    else()
      set(version ${PROJECT_VERSION})
    endif()
    if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
      message(FATAL_ERROR "${target}: ${kind} version '${version}' is not MAJOR.MINOR.PATCH")
    endif()
    set(${kind}_numbers "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
    set(${kind}_text "${version}")
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(file_type 0x1) # VFT_APP
  else()
    set(file_type 0x2) # VFT_DLL
  endif()
  set(description "${KORVEL_DESCRIPTION_${target}}")
  set(company "${KORVEL_COPYRIGHT_HOLDER}")
  set(copyright "${KORVEL_COPYRIGHT}")
  set(manifest "")
  if(type STREQUAL "EXECUTABLE")
    set(manifest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/korvel.manifest.in ${manifest_file} @ONLY)
    # 1 RT_MANIFEST: the manifest the loader reads when it starts the program.
    set(manifest "1 24 \"${manifest_file}\"\n")
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/korvel-version.rc.in ${rc}.in @ONLY)
  # The original file name is known once the target's properties are final.
  file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# korvel_msvc_import_library(target DEF file): <name>.lib in the format of Visual Studio's
# linker, made by llvm-dlltool from the .def file that gives the DLL its export table, so
# that each import names the export and carries its ordinal as the hint. Both go to lib/ of
# the installed tree beside the GNU import library (<name>.dll.a).
function(korvel_msvc_import_library target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DEF" "" ${ARGN})
  find_program(KORVEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  set(lib ${PROJECT_BINARY_DIR}/msvc/${target}.lib)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/msvc
    COMMAND ${KORVEL_LLVM_DLLTOOL} -m i386:x86-64 -d ${ARG_DEF} -D $<TARGET_FILE_NAME:${target}>
      -l ${lib}
    BYPRODUCTS ${lib}
    COMMENT "Import library ${target}.lib for Visual Studio")
  install(FILES ${lib} ${ARG_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endfunction()
