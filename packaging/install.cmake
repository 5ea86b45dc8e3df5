# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` makes of it.
include(GNUInstallDirs)

# The manual page takes the version from project() and the contact address from the cache,
# the latter escaped for roff.
string(REPLACE "\\" "\\e" MORVANTE_CONTACT_ROFF "${MORVANTE_CONTACT}")
string(REPLACE "-" "\\-" MORVANTE_CONTACT_ROFF "${MORVANTE_CONTACT_ROFF}")
configure_file(${PROJECT_SOURCE_DIR}/doc/morvante.1.in ${PROJECT_BINARY_DIR}/morvante.1 @ONLY)

install(TARGETS morvante RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/morvante.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvante)
set(CPACK_PACKAGE_VENDOR "The morvante developers")
set(CPACK_PACKAGE_CONTACT "${MORVANTE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "delete scratch and leftover files from a directory tree")
# Its lines become the extended description of the package as they are.
set(CPACK_PACKAGE_DESCRIPTION "\
morvante walks a directory tree and deletes the files whose names mark them
as temporary, backup or leftover files (*.tmp, *.old, *.chk, ~*.* and a few
more), read-only files included. It asks for a yes before it touches anything,
and prints a line for every file it deletes.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The morvante developers <${MORVANTE_CONTACT}>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (from dpkg-dev) finds the libraries the program needs: libc6, libstdc++6, ...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
