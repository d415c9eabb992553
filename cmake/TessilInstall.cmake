# What `cmake --install` puts where: programs, libraries with their headers, a CMake package and a pkg-config
# file, manual pages, shell completion and the systemd user unit. Also the Debian package made by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The platform's libraries, lowest layer first, each with the public headers it names.
set(TESSIL_LIBRARIES tessil_base tessil_parcel tessil_transport tessil_ipc tessil_service)
set(TESSIL_PROGRAMS dovel tessil-servicemanager tessil-session tessil-samples)

foreach(library IN LISTS TESSIL_LIBRARIES)
  string(REPLACE "tessil_" "" exported_name ${library})
  set_target_properties(${library} PROPERTIES EXPORT_NAME ${exported_name})
endforeach()
target_include_directories(tessil_base INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
if(TESSIL_SANITIZE)
  # Instrumented static libraries need the sanitizers' runtime in whatever links them.
  set(TESSIL_SANITIZE_LINK_FLAGS -fsanitize=address,undefined)
  target_link_options(tessil_base INTERFACE $<INSTALL_INTERFACE:${TESSIL_SANITIZE_LINK_FLAGS}>)
endif()

install(TARGETS ${TESSIL_LIBRARIES} EXPORT TessilTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ${TESSIL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/programs/tessil-interface/tessil-interface
  DESTINATION ${CMAKE_INSTALL_BINDIR})
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tessil)
install(EXPORT TessilTargets NAMESPACE Tessil:: DESTINATION ${package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TessilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TessilConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TessilConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TessilConfig.cmake ${PROJECT_BINARY_DIR}/TessilConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/TessilInterface.cmake DESTINATION ${package_dir})

# Installs a file configured from `template` that names installed paths. The prefix is filled in when
# installing, so that the file names the prefix really installed to (`cmake --install --prefix`, CPack's
# /usr), not the one configured; everything else is filled in now.
function(tessil_install_configured template destination)
  get_filename_component(name ${template} NAME_WLE)
  set(with_prefix_left ${PROJECT_BINARY_DIR}/configured/${name}.in)
  set(configured ${PROJECT_BINARY_DIR}/configured/${name})
  set(CMAKE_INSTALL_PREFIX "@CMAKE_INSTALL_PREFIX@")
  configure_file(${template} ${with_prefix_left} @ONLY)
  install(CODE "configure_file(\"${with_prefix_left}\" \"${configured}\" @ONLY)")
  install(FILES ${configured} DESTINATION ${destination})
endfunction()

# pkg-config lists the libraries highest layer first, as a static link needs them.
set(TESSIL_PKG_CONFIG_LIBS "")
foreach(library IN LISTS TESSIL_LIBRARIES)
  set(TESSIL_PKG_CONFIG_LIBS "-l${library} ${TESSIL_PKG_CONFIG_LIBS}")
endforeach()
list(JOIN TESSIL_SANITIZE_LINK_FLAGS " " sanitize_link_flags)
string(APPEND TESSIL_PKG_CONFIG_LIBS "${sanitize_link_flags}")
string(STRIP "${TESSIL_PKG_CONFIG_LIBS}" TESSIL_PKG_CONFIG_LIBS)
tessil_install_configured(${PROJECT_SOURCE_DIR}/cmake/tessil.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/dovel.1 ${PROJECT_SOURCE_DIR}/docs/man/tessil-session.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/tessil-servicemanager.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES ${PROJECT_SOURCE_DIR}/tool/completion/dovel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dovel)
install(FILES ${PROJECT_SOURCE_DIR}/tool/completion/_dovel DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)

# systemd looks for user units in lib/systemd/user under its prefixes, whatever the libraries' folder is.
tessil_install_configured(${PROJECT_SOURCE_DIR}/cmake/tessil-servicemanager.service.in lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessil)
set(CPACK_PACKAGE_CONTACT "Tessil developers <dev@tessil.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dovel and the Tessil platform layer")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# dpkg-shlibdeps adds what the programs really link, the sanitizers' runtime in a sanitizer build included.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# python3 runs tessil-interface, the interface generator.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, python3")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
