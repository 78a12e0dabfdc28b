# Run by `cmake --install`: the udev rule into udev's own folder for a system prefix, else
# under the prefix (cmake/KorvelInstall.cmake sets KORVEL_UDEV_RULE and KORVEL_UDEV_SYSTEM_RULES_DIR).
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
  set(korvel_rules_dir "${KORVEL_UDEV_SYSTEM_RULES_DIR}")
else()
  set(korvel_rules_dir "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d")
  message(STATUS "udev reads no rules under ${CMAKE_INSTALL_PREFIX}: copy "
    "${korvel_rules_dir}/70-korvel.rules to ${KORVEL_UDEV_SYSTEM_RULES_DIR} to use the "
    "instruments without root")
endif()
file(INSTALL DESTINATION "${korvel_rules_dir}" TYPE FILE FILES "${KORVEL_UDEV_RULE}")
