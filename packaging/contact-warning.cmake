# A package carries its contact address to every user's warning screen (and, for Debian, into its
# Maintainer field). One built without an address of its own (the placeholder), or with an example
# address (you@example.org, as the docs show it, or any other in the names kept for examples and
# tests: example.com, example.net, example.org, and the top-level domains .example, .test,
# .invalid and .localhost) names an address that reaches nobody, so cpack says so each time it
# makes one. Included by the packaging files just before CPack: MORVANTE_CPACK_CONFIG gets the
# warning, and they write it into the file that cpack reads (CPACK_PROJECT_CONFIG_FILE).
string(STRIP "${MORVANTE_CONTACT}" morvante_contact)
string(TOLOWER "${morvante_contact}" morvante_contact)
# The host part: after the last @, or the whole text; a URL's scheme, path and port, and the
# dot that may end a domain name, left out.
string(REGEX REPLACE "^.*@" "" morvante_contact_host "${morvante_contact}")
string(REGEX REPLACE "^[a-z][a-z0-9+.-]*://" "" morvante_contact_host "${morvante_contact_host}")
string(REGEX REPLACE "[/:?#>].*$" "" morvante_contact_host "${morvante_contact_host}")
string(REGEX REPLACE "\\.$" "" morvante_contact_host "${morvante_contact_host}")
set(morvante_contact_problem "")
if(morvante_contact STREQUAL "")
  set(morvante_contact_problem "no contact address")
elseif(MORVANTE_CONTACT STREQUAL MORVANTE_PLACEHOLDER_CONTACT)
  set(morvante_contact_problem "the placeholder contact address ${MORVANTE_CONTACT}")
elseif(morvante_contact_host MATCHES
       "(^|\\.)(example\\.com|example\\.net|example\\.org|example|test|invalid|localhost)$")
  set(morvante_contact_problem
      "the example contact address ${MORVANTE_CONTACT}, which reaches nobody,")
endif()
set(MORVANTE_CPACK_CONFIG "")
if(morvante_contact_problem)
  string(REPLACE "\\" "\\\\" morvante_contact_problem "${morvante_contact_problem}")
  string(REPLACE "\"" "\\\"" morvante_contact_problem "${morvante_contact_problem}")
  string(REPLACE "$" "\\$" morvante_contact_problem "${morvante_contact_problem}")
  string(CONCAT MORVANTE_CPACK_CONFIG
    "message(WARNING \"This package shows ${morvante_contact_problem} on the program's warning "
    "screen (and a Debian package in its Maintainer field): configure the build tree with "
    "-DMORVANTE_CONTACT=<your own address> and build it again to give yours.\")\n")
endif()
