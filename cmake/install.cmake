# What `cmake --install BUILD --prefix P` puts under P, by component
# (LIBDIR is CMAKE_INSTALL_LIBDIR: lib, lib64, lib/x86_64-linux-gnu, ...):
#   runtime      bin/tavik
#                share/man/man1/tavik.1
#                share/bash-completion/completions/tavik
#                share/file/magic/tavik            (file(1): "tavik compressed data")
#                share/mime/packages/tavik.xml     (application/x-tavik, *.tvk)
#                share/doc/tavik/LICENSE, README.md
#   library      LIBDIR/libtavik.so.3 and libtavik.so.3.1.0
#   development  LIBDIR/libtavik.so, LIBDIR/libtavik.a
#                include/tavik.h
#                LIBDIR/pkgconfig/tavik.pc
#                LIBDIR/cmake/tavik/tavikConfig.cmake, tavikConfigVersion.cmake,
#                tavikTargets*.cmake
#                share/man/man3/libtavik.3
# `cmake --install BUILD --component NAME` installs one of them. The runtime
# component is there when the executables are built (TAVIK_BUILD_PROGRAMS).
# The CMake package finds the prefix from where it lies; the pkg-config file
# names the prefix given at install time (--prefix, else
# CMAKE_INSTALL_PREFIX).
include(CMakePackageConfigHelpers)

set(TAVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavik)

if(TAVIK_BUILD_PROGRAMS)
  install(TARGETS tavik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/man/tavik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/tavik.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavik
    COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/tavik.magic
    DESTINATION ${CMAKE_INSTALL_DATADIR}/file/magic RENAME tavik COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/tavik.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()

set(tavik_library_targets)
if(TAVIK_BUILD_SHARED)
  list(APPEND tavik_library_targets tavik_shared)
endif()
if(TAVIK_BUILD_STATIC)
  list(APPEND tavik_library_targets tavik_core)
endif()
install(TARGETS ${tavik_library_targets} EXPORT tavikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tavik.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/man/libtavik.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT development)

# The CMake package: tavik::tavik (the shared library, or the static one
# when only that is built) and tavik::tavik_static.
install(EXPORT tavikTargets NAMESPACE tavik:: DESTINATION ${TAVIK_CMAKE_DIR}
  COMPONENT development)
set(TAVIK_CONFIG_HAS_STATIC ${TAVIK_BUILD_STATIC})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavikConfig.cmake INSTALL_DESTINATION ${TAVIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavikConfig.cmake ${PROJECT_BINARY_DIR}/tavikConfigVersion.cmake
  DESTINATION ${TAVIK_CMAKE_DIR} COMPONENT development)

# The pkg-config file names the prefix it is installed to, as Debian's and
# pkgconf's own do, so that pkgconf leaves out the system's folders
# (-I/usr/include, -L/usr/lib/<multiarch>). It is written at install time,
# so that `cmake --install BUILD --prefix P` names P. In CPack's archive
# (installed under BUILD/_CPack_Packages/), which unpacks anywhere, the
# prefix is found from the file's own folder instead (${pcfiledir}/../..).
# A library or include folder given as an absolute path is written as it is.
set(tavik_pc_relocatable "")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TAVIK_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH tavik_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/+$" "" tavik_pc_up "${tavik_pc_up}")
  set(tavik_pc_relocatable "\\\${pcfiledir}/${tavik_pc_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TAVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TAVIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Everything but the prefix now; the prefix at install time.
set(TAVIK_PC_PREFIX "@TAVIK_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavik.pc.in ${PROJECT_BINARY_DIR}/tavik.pc.in @ONLY)
install(CODE "
  set(TAVIK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(FIND \"\${CMAKE_INSTALL_PREFIX}/\" \"${PROJECT_BINARY_DIR}/_CPack_Packages/\" tavik_in_cpack)
  if(tavik_in_cpack EQUAL 0 AND NOT \"${tavik_pc_relocatable}\" STREQUAL \"\")
    set(TAVIK_PC_PREFIX \"${tavik_pc_relocatable}\")
  endif()
  configure_file(\"${PROJECT_BINARY_DIR}/tavik.pc.in\" \"${PROJECT_BINARY_DIR}/tavik.pc\" @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/tavik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
