# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` makes of it.
include(GNUInstallDirs)

# The license and its copyright line, which the manual page and the copyright file show.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\"")
endif()
set(MORVANTE_COPYRIGHT "${CMAKE_MATCH_1}")

# The manual page takes the version from project(), the contact address from the cache, the
# latter escaped for roff, and the copyright line from LICENSE.
string(REPLACE "\\" "\\e" MORVANTE_CONTACT_ROFF "${MORVANTE_CONTACT}")
string(REPLACE "-" "\\-" MORVANTE_CONTACT_ROFF "${MORVANTE_CONTACT_ROFF}")
configure_file(${PROJECT_SOURCE_DIR}/doc/morvante.1.in ${PROJECT_BINARY_DIR}/morvante.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/morvante-preview.1.in ${PROJECT_BINARY_DIR}/morvante-preview.1
               @ONLY)

# What an install puts, and the directories it makes, for uninstall.cmake (copied into the build
# tree) to take away again: the first rule notes which directories on the way to each destination
# are missing, the last one (at the end of this file) writes them and the files installed into
# install_record.txt. A new destination goes into this list.
set(MORVANTE_INSTALL_DESTINATIONS
  ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR})
install(CODE "set(morvante_destinations \"${MORVANTE_INSTALL_DESTINATIONS}\")")
install(CODE [[
  set(morvante_made_directories "")
  foreach(destination IN LISTS morvante_destinations)
    if(IS_ABSOLUTE "${destination}")
      set(directory "$ENV{DESTDIR}${destination}")
    else()
      set(directory "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    get_filename_component(directory "${directory}" ABSOLUTE)
    while(NOT EXISTS "${directory}" AND NOT IS_SYMLINK "${directory}")
      list(APPEND morvante_made_directories "${directory}")
      cmake_path(GET directory PARENT_PATH parent)
      if(parent STREQUAL directory)
        break()
      endif()
      set(directory "${parent}")
    endwhile()
  endforeach()
]])
configure_file(${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake
  ${PROJECT_BINARY_DIR}/uninstall.cmake COPYONLY)

install(TARGETS morvante morvante_preview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (`cmake --install --strip`, and the package) also drops what Debian's
# dh_strip drops: the compilers' version strings (.comment) and the .note section.
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" AND CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:morvante>\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:morvante_preview>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()

# The manual page and the Debian changelog are installed compressed, the way Debian ships them:
# `gzip -9n`, with neither a name nor a time in the header, so the same sources give the same
# bytes.
find_program(MORVANTE_GZIP gzip REQUIRED)
function(morvante_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${MORVANTE_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()
morvante_gzip(${PROJECT_BINARY_DIR}/morvante.1 ${PROJECT_BINARY_DIR}/morvante.1.gz)
morvante_gzip(${PROJECT_BINARY_DIR}/morvante-preview.1 ${PROJECT_BINARY_DIR}/morvante-preview.1.gz)
morvante_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_target(morvante_compressed_docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/morvante.1.gz ${PROJECT_BINARY_DIR}/morvante-preview.1.gz
          ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/morvante.1.gz ${PROJECT_BINARY_DIR}/morvante-preview.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file in Debian's machine-readable format, made of LICENSE: its copyright line,
# and its permission text as the body of the license field.
string(FIND "${license}" "Permission is hereby granted" permission_at)
string(SUBSTRING "${license}" ${permission_at} -1 license_body)
string(STRIP "${license_body}" license_body)
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " MORVANTE_LICENSE_BODY " ${license_body}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The record of this install, merged with that of an earlier one from this build tree that was not
# taken away, so that no directory an install made is forgotten. The package's own install into
# cpack's staging area is no install on this system, and is not recorded. Keep this the last
# install rule.
install(CODE "set(morvante_record \"${PROJECT_BINARY_DIR}/install_record.txt\")
set(morvante_staging \"${PROJECT_BINARY_DIR}/_CPack_Packages/\")")
install(CODE [[
  get_filename_component(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/" ABSOLUTE)
  string(FIND "${root}/" "${morvante_staging}" at)
  if(NOT at EQUAL 0)
    set(lines "")
    if(EXISTS "${morvante_record}")
      file(STRINGS "${morvante_record}" lines)
    endif()
    foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      list(APPEND lines "file ${file}")
    endforeach()
    foreach(directory IN LISTS morvante_made_directories)
      list(APPEND lines "directory ${directory}")
    endforeach()
    list(REMOVE_DUPLICATES lines)
    list(JOIN lines "
" text)
    file(WRITE "${morvante_record}" "${text}
")
  endif()
]])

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
# dpkg-shlibdeps (from dpkg-dev) finds the libraries the program needs: libc6, and libstdc++6
# and libgcc-s1, since a package links the C++ runtime as Debian does, shared.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(${PROJECT_SOURCE_DIR}/packaging/contact-warning.cmake)
if(MORVANTE_STATIC_CXX_RUNTIME)
  string(APPEND MORVANTE_CPACK_CONFIG "\
if(CPACK_GENERATOR STREQUAL \"DEB\")
  message(FATAL_ERROR \"A Debian package links the C++ runtime as Debian does, shared: make it in \"
    \"a build tree configured with -DMORVANTE_STATIC_CXX_RUNTIME=OFF.\")
endif()
")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-config.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "${MORVANTE_CPACK_CONFIG}")
include(CPack)
