# What `cmake --install` puts under the prefix: the library (and on Windows its
# import library), the header, the export list, the vesk tool, a CMake package
# (vesk_native::vesk_native) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vesk_native)

install(TARGETS vesk_native EXPORT vesk_native_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES native/include/vesk_native.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES native/vesk_native.def DESTINATION ${CMAKE_INSTALL_DATADIR}/vesk_native COMPONENT Development)

# The tool finds the library in the prefix's library folder, wherever the prefix is moved.
if(NOT WIN32)
  set_target_properties(vesk PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT vesk_native_targets NAMESPACE vesk_native:: FILE vesk_native-targets.cmake
  DESTINATION ${VESK_CMAKE_PACKAGE_DIR} COMPONENT Development)
configure_package_config_file(cmake/vesk_native-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vesk_native-config.cmake
  INSTALL_DESTINATION ${VESK_CMAKE_PACKAGE_DIR})
# Same rule as the soname: below 1.0 only the same minor version is compatible.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(vesk_compatibility SameMinorVersion)
else()
  set(vesk_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vesk_native-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${vesk_compatibility})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vesk_native-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vesk_native-config-version.cmake
  DESTINATION ${VESK_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config: paths relative to the .pc file, so that a moved prefix still works.
file(RELATIVE_PATH vesk_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
set(VESK_PC_PREFIX "\${pcfiledir}/${vesk_pc_to_prefix}")
string(REGEX REPLACE "/$" "" VESK_PC_PREFIX "${VESK_PC_PREFIX}")
configure_file(cmake/vesk_native.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vesk_native.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vesk_native.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
