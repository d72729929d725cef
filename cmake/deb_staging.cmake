# Run by cpack for every generator once it has staged the install
# components (CPACK_PRE_BUILD_SCRIPTS). For DEB it adds to each package what
# Debian asks of every package and what a plain install does not hold:
#   /usr/share/doc/PACKAGE/copyright            the licence
#   /usr/share/doc/PACKAGE/changelog.Debian.gz  one entry for this release
# and compresses the man pages (gzip -9n, as Debian ships them).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(version "${CPACK_PACKAGE_VERSION}")
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  string(APPEND version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
# SOURCE_DATE_EPOCH, when set, gives the date (a reproducible package).
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The licence in Debian's machine-readable copyright format: LICENSE's
# copyright line, then its text as the Expat licence.
file(STRINGS "${CPACK_RESOURCE_FILE_LICENSE}" notice REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" notice "${notice}")
file(READ "${CPACK_RESOURCE_FILE_LICENSE}" text)
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" text "${text}")
string(REGEX REPLACE "\n+$" "" text "${text}")
string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
string(REGEX REPLACE "\n" "\n " text "${text}")
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tavik

Files: *
Copyright: ${notice}
License: Expat
 ${text}
")

function(tavik_gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
endfunction()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(doc "${root}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(WRITE "${doc}/copyright" "${copyright}")
  file(WRITE "${doc}/changelog.Debian"
    "${package} (${version}) unstable; urgency=medium\n\n"
    "  * tavik ${CPACK_PACKAGE_VERSION}, packaged from its own build with CPack.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  tavik_gzip("${doc}/changelog.Debian")
  file(GLOB_RECURSE pages "${root}/share/man/*")
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      tavik_gzip("${page}")
    endif()
  endforeach()
endforeach()
