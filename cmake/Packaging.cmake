# Where `cmake --install` puts the tool, and the Debian package and tarball that CPack builds
# from the same rules (cpack in a build tree, or `cpack --preset release`). A Windows build
# makes a .zip instead (`cpack --preset windows`): the .exe, the README and the licence, side by
# side at its top.
include(GNUInstallDirs)

set(CORVATH_LICENSE_FILE ${CMAKE_SOURCE_DIR}/LICENSE)
if(WIN32)
  install(TARGETS corvath-download RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  if(EXISTS ${CORVATH_LICENSE_FILE})
    install(FILES ${CORVATH_LICENSE_FILE} DESTINATION .)
  else()
    message(WARNING "no LICENSE file at the top of the source tree: the Windows .zip goes without one")
  endif()
  set(CPACK_PACKAGE_NAME corvath-download)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SOURCE_GENERATOR "")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME
      "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CORVATH_TARGET_OS}-${CORVATH_TARGET_ARCH}")
  include(CPack)
  return()
endif()

install(TARGETS corvath-download RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page carries this build's version, artifact names and default bucket. It is installed
# gzip-compressed, as Debian keeps its man pages; man reads either form.
set(CORVATH_ARTIFACT_BASE corvath-${CORVATH_TARGET_OS}-${CORVATH_TARGET_ARCH})
string(TIMESTAMP CORVATH_MAN_DATE "%Y-%m-%d" UTC)
set(CORVATH_MAN_PAGE ${CMAKE_BINARY_DIR}/doc/corvath-download.1)
configure_file(doc/corvath-download.1.in ${CORVATH_MAN_PAGE} @ONLY)
file(ARCHIVE_CREATE OUTPUT ${CORVATH_MAN_PAGE}.gz PATHS ${CORVATH_MAN_PAGE}
     FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
install(FILES ${CORVATH_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvath-download)

set(CPACK_PACKAGE_NAME corvath-download)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installs a product's native library from its release store in Amazon S3")
set(CPACK_PACKAGE_DESCRIPTION
  "corvath-download fetches the shared library and C header of one release of the product for \
the platform it runs on, anonymously over HTTPS or, for a private bucket, through the AWS \
command-line tool, and installs them atomically into a directory. It is meant to run in build \
scripts and CI on every build: a run in which nothing changed sends one or two HEAD requests per \
file and transfers no body.")
set(CORVATH_PACKAGE_CONTACT "corvath-download maintainers" CACHE STRING
    "maintainer named in the Debian package")
set(CPACK_PACKAGE_CONTACT "${CORVATH_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)

# Debian names architectures its own way; the tarball uses the artifact names' os and arch.
set(_corvath_deb_arch_of_386 i386)
set(_corvath_deb_arch_of_arm armhf)
if(DEFINED _corvath_deb_arch_of_${CORVATH_TARGET_ARCH})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_corvath_deb_arch_of_${CORVATH_TARGET_ARCH}})
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVATH_TARGET_ARCH})
endif()
set(CPACK_PACKAGE_FILE_NAME
    "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CORVATH_TARGET_OS}-${CORVATH_TARGET_ARCH}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the shared libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
