# The Windows bundle: one ZIP of everything a Windows user gets, made by CPack from the install
# rules (cmake --build --preset mingw --target package gives korvel-<version>-win64.zip):
#   bin/      korvel.dll, korvel-sim.dll, korvel-decode.dll, korvel.exe
#   lib/      korvel.lib, korvel-sim.lib, korvel-decode.lib (Visual Studio), the .dll.a import
#             libraries (mingw), the .def files, the CMake package and pkg-config files
#   include/  korvel/*.h
#   python/   the Python package, which finds the DLLs in bin/ beside it
#   README.md, LICENSE
# Every program in it is linked with its runtime and needs only the system's DLLs and ours.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME korvel-${PROJECT_VERSION}-win64)
# One archive that unpacks into one folder named like it.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/korvel DESTINATION python COMPONENT python
  PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
