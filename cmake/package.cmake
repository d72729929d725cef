# CPack, from the build folder of a top-level build:
#   cpack -G TGZ   one archive of the whole install tree, which unpacks to a
#                  folder with bin/, lib/, ... of its own.
# Debian packages are built by debhelper from debian/ (scripts/build_debs.sh),
# not by CPack.
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR "tavik authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "block-sorting file compressor and library")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/obj-[^/]*/" "/bench/data/"
    "/bench/results/")
include(CPack)
