# The Windows program's package: `cpack -G ZIP` in the build tree gives
# morvante-<version>-win64.zip with morvante.exe, the README and the license.
install(TARGETS morvante RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME morvante)
set(CPACK_PACKAGE_VENDOR "The morvante developers")
set(CPACK_PACKAGE_FILE_NAME morvante-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
