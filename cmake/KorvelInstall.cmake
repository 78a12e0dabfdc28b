# Install rules: libraries, public headers, a CMake package config and a pkg-config file.
include(CMakePackageConfigHelpers)

set(korvel_install_targets korvel)
if(TARGET korvel-sim)
  list(APPEND korvel_install_targets korvel-sim)
endif()
install(TARGETS ${korvel_install_targets} EXPORT korvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/korvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PATTERN "*.in" EXCLUDE)
install(FILES ${KORVEL_GENERATED_INCLUDE_DIR}/korvel/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvel)
install(EXPORT korvelTargets NAMESPACE korvel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvel)
configure_package_config_file(cmake/korvelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/korvelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvel)
configure_file(cmake/korvel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
