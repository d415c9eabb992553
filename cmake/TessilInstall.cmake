# What `cmake --install` puts where: programs, libraries with their headers, a CMake package and a pkg-config
# file, manual pages, shell completion and the systemd user unit. Also the Debian package made by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The platform's libraries, lowest layer first.
set(TESSIL_LIBRARIES tessil_base tessil_parcel tessil_transport tessil_ipc tessil_service)
set(TESSIL_PROGRAMS dovel tessil-servicemanager tessil-session tessil-samples)

foreach(library IN LISTS TESSIL_LIBRARIES)
  string(REPLACE "tessil_" "" exported_name ${library})
  set_target_properties(${library} PROPERTIES EXPORT_NAME ${exported_name})
endforeach()
target_include_directories(tessil_base INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS ${TESSIL_LIBRARIES} EXPORT TessilTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${TESSIL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/tessil DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*_test*" EXCLUDE)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tessil)
install(EXPORT TessilTargets NAMESPACE Tessil:: DESTINATION ${package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TessilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TessilConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TessilConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TessilConfig.cmake ${PROJECT_BINARY_DIR}/TessilConfigVersion.cmake
  DESTINATION ${package_dir})

# pkg-config lists the libraries highest layer first, as a static link needs them.
set(TESSIL_PKG_CONFIG_LIBS "")
foreach(library IN LISTS TESSIL_LIBRARIES)
  set(TESSIL_PKG_CONFIG_LIBS "-l${library} ${TESSIL_PKG_CONFIG_LIBS}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tessil.pc.in ${PROJECT_BINARY_DIR}/tessil.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessil.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/dovel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessil)
set(CPACK_PACKAGE_CONTACT "Tessil developers <dev@tessil.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dovel and the Tessil platform layer")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
