# A package carries its contact address to every user's warning screen (and, for Debian, into its
# Maintainer field): one built with the placeholder names an address that reaches nobody, so cpack
# says so each time it makes one. Included by the packaging files just before CPack.
if(MORVANTE_CONTACT STREQUAL MORVANTE_PLACEHOLDER_CONTACT)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-contact-warning.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "message(WARNING \"This package shows the placeholder contact address "
    "${MORVANTE_CONTACT} on the warning screen and in the package's fields: configure with "
    "-DMORVANTE_CONTACT=you@example.org to give yours.\")\n")
endif()
