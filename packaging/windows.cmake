# The Windows program's package: `cpack -G ZIP` in the build tree gives
# morvante-<version>-win64.zip with morvante.exe, README.txt and LICENSE.txt. README.txt tells a
# Windows user how to run the program (building it is README.md's matter), with the CRLF line ends
# of a Windows text file. morvante-preview.exe, the preview, goes beside the program.
# The program as shipped: where build/windows/morvante.exe is the tests' build (see
# MORVANTE_WINE_TEST_BUILD), the copy built apart without the tests' option.
if(TARGET morvante_shipped)
  install(TARGETS morvante_shipped morvante_preview_shipped RUNTIME DESTINATION .)
else()
  install(TARGETS morvante morvante_preview RUNTIME DESTINATION .)
endif()
set(MORVANTE_README_TITLE "MORVANTE ${PROJECT_VERSION} for Windows")
string(LENGTH "${MORVANTE_README_TITLE}" title_length)
string(REPEAT "=" ${title_length} MORVANTE_README_UNDERLINE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${PROJECT_BINARY_DIR}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
# The license as a Windows text file too: LICENSE.txt, with CRLF line ends, which Notepad before
# Windows 10 version 1809 needs. Copied as it is but for its line ends.
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
  string(REPLACE "\r\n" "\n" license_text "${license_text}")
  string(REPLACE "\n" "\r\n" license_text "${license_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${license_text}")
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME morvante)
set(CPACK_PACKAGE_VENDOR "The morvante developers")
set(CPACK_PACKAGE_FILE_NAME morvante-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(${PROJECT_SOURCE_DIR}/packaging/contact-warning.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-config.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "${MORVANTE_CPACK_CONFIG}")
include(CPack)
