# The Windows program's package: `cpack -G ZIP` in the build tree gives
# morvante-<version>-win64.zip with morvante.exe, README.txt and the license. README.txt tells a
# Windows user how to run the program (building it is README.md's matter), with the CRLF line ends
# of a Windows text file.
install(TARGETS morvante RUNTIME DESTINATION .)
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${PROJECT_BINARY_DIR}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME morvante)
set(CPACK_PACKAGE_VENDOR "The morvante developers")
set(CPACK_PACKAGE_FILE_NAME morvante-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(${PROJECT_SOURCE_DIR}/packaging/contact-warning.cmake)
include(CPack)
