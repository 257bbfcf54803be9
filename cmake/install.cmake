# What `cmake --install` puts under the prefix:
#   lib/liblowvox.so.0.3.0 (SONAME liblowvox.so.1), liblowvox.a   the library: C API and C++ API
#   lib/liblowvox-host.so                                          the host module (dlopen by name)
#   include/lowvox/*.h, *.hpp                                      public headers
#   lib/cmake/lowvox/                                              find_package(lowvox 0.3 CONFIG)
#   lib/pkgconfig/lowvox.pc                                        pkg-config lowvox
#   bin/lowvox                                                     the command-line tool
#   share/doc/lowvox/                                              LICENSE, NEWS.md, README.md,
#                                                                  docs/ and examples/
include(CMakePackageConfigHelpers)

set(LOWVOX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lowvox)

# The headers are the libraries' header file set (LOWVOX_PUBLIC_HEADERS): include/lowvox/.
set(lowvox_install_targets lowvox_static)
if(TARGET lowvox)
  list(APPEND lowvox_install_targets lowvox)
endif()
install(TARGETS ${lowvox_install_targets} EXPORT lowvoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The host module is found by file name; lowvox::host gives its path to CMake users.
set_target_properties(lowvox_host PROPERTIES EXPORT_NAME host)
install(TARGETS lowvox_host EXPORT lowvoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(TARGET lowvox_cli)
  install(TARGETS lowvox_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The license, the release notes, the README and the documents the headers cite (docs/), with the
# example programs (examples/) when the tree has them. Not under CMAKE_INSTALL_DOCDIR, which a
# parent project may have set to its own name.
set(LOWVOX_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/lowvox)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS.md
              ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${LOWVOX_DOC_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${LOWVOX_DOC_INSTALL_DIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${LOWVOX_DOC_INSTALL_DIR})
endif()
set(LOWVOX_LICENSE_FILE ${LOWVOX_DOC_INSTALL_DIR}/LICENSE)

# CMake package: lowvox::lowvox (shared), lowvox::lowvox_static, lowvox::host; lowvox_LICENSE and
# lowvox_LICENSE_FILE name the license.
install(EXPORT lowvoxTargets NAMESPACE lowvox:: DESTINATION ${LOWVOX_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/lowvoxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lowvoxConfig.cmake
  INSTALL_DESTINATION ${LOWVOX_CMAKE_INSTALL_DIR}
  PATH_VARS LOWVOX_LICENSE_FILE)
# 0.x releases: a minor version may change the interface, so 0.3 accepts 0.3.x only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lowvoxConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lowvoxConfig.cmake ${PROJECT_BINARY_DIR}/lowvoxConfigVersion.cmake
  DESTINATION ${LOWVOX_CMAKE_INSTALL_DIR})

# pkg-config. The prefix is the one the tree is installed under, known at install time only
# (cmake --install --prefix); DESTDIR is not part of it. The archive is C++ inside: static links
# from C need the C++ runtime (Libs.private).
set(LOWVOX_PC_REQUIRES_PRIVATE "")
if(LOWVOX_WITH_OGG)
  set(LOWVOX_PC_REQUIRES_PRIVATE "Requires.private: ogg")
endif()
set(LOWVOX_PC_PREFIX "@LOWVOX_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR DATAROOTDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(LOWVOX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(LOWVOX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/lowvox.pc.in ${PROJECT_BINARY_DIR}/lowvox.pc.in @ONLY)
install(CODE "
  set(LOWVOX_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/lowvox.pc.in\" \"${PROJECT_BINARY_DIR}/lowvox.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/lowvox.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
