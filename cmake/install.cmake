# What `cmake --install BUILD --prefix P` puts under P:
#   bin/tavik
#   lib/libtavik.so.2.0.0, lib/libtavik.so.2, lib/libtavik.so, lib/libtavik.a
#   include/tavik.h
#   lib/pkgconfig/tavik.pc
#   lib/cmake/tavik/tavikConfig.cmake, tavikConfigVersion.cmake, tavikTargets*.cmake
#   share/man/man1/tavik.1, share/man/man3/libtavik.3
# Every file found there refers to the others relative to its own place, so
# the tree works in whatever prefix it is installed to.
include(CMakePackageConfigHelpers)

set(TAVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavik)

install(TARGETS tavik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tavik_shared tavik_core EXPORT tavikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/tavik.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT tavikTargets NAMESPACE tavik:: DESTINATION ${TAVIK_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tavikConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tavikConfig.cmake INSTALL_DESTINATION ${TAVIK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tavikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tavikConfig.cmake ${CMAKE_BINARY_DIR}/tavikConfigVersion.cmake
  DESTINATION ${TAVIK_CMAKE_DIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/tavik.pc.in ${CMAKE_BINARY_DIR}/tavik.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tavik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/man/tavik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/man/libtavik.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
