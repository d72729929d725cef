# CPack, from the build folder of a top-level build:
#   cpack -G DEB   three Debian packages, one per install component:
#                  tavik (runtime), libtavik3 (library), libtavik-dev
#                  (development);
#   cpack -G TGZ   one archive of the whole install tree.
# The Debian packages install under /usr, the archive unpacks to a folder
# with bin/, lib/, ... of its own. For packages that follow Debian's
# library folder, configure with -DCMAKE_INSTALL_PREFIX=/usr (GNUInstallDirs
# then gives lib/<multiarch>).
set(TAVIK_PACKAGE_CONTACT "tavik authors <tavik-authors@example.org>" CACHE STRING
    "Maintainer of the packages CPack makes")
set(TAVIK_PACKAGE_RELEASE 1 CACHE STRING "Release number of the packages CPack makes")

set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR "tavik authors")
set(CPACK_PACKAGE_CONTACT "${TAVIK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION "tavik compresses a file by blocks of n x 512 KiB: the rotations of
each block are sorted (the Burrows-Wheeler transform), then a move-to-front
variant, a run-length code and an adaptive range coder pack them. Blocks
are coded on worker threads; the output is the same for every thread count.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/bench/data/" "/bench/results/")

if(TAVIK_BUILD_SHARED)
  set(CPACK_COMPONENTS_ALL runtime library development)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
else()
  set(CPACK_COMPONENTS_ALL runtime development)
endif()
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "tavik command")
set(CPACK_COMPONENT_LIBRARY_DISPLAY_NAME "libtavik shared library")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "libtavik development files")

# Debian: one package per component, their dependencies from dpkg-shlibdeps
# and a shlibs file for the library.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVIK_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tavik)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "block-sorting file compressor
${CPACK_PACKAGE_DESCRIPTION}
This package holds the command tavik, its manual, its bash completion, a
file(1) magic entry and the MIME type application/x-tavik of .tvk files.")

set(tavik_library_package libtavik${TAVIK_SOVERSION})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${tavik_library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "block-sorting compression library
libtavik compresses and decompresses the files of tavik in memory, in one
shot or streaming in pieces of any size, through a C API.
${CPACK_PACKAGE_DESCRIPTION}
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavik-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# tavikConfig.cmake and tavik.pc name libdivsufsort, found through pkg-config.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libdivsufsort-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "block-sorting compression library (development files)
libtavik compresses and decompresses the files of tavik in memory, in one
shot or streaming in pieces of any size, through a C API.
This package holds the header, the static library, the pkg-config file,
the CMake package and the manual libtavik(3).")

# The library's package runs ldconfig through dpkg's trigger.
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)

if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_MULTIARCH same)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_MULTIARCH same)
endif()

# The copyright file, the Debian changelog and compressed man pages of each
# Debian package.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_staging.cmake)
include(CPack)
