# Hardening of ELF builds, as Debian builds its own packages: the flags that
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on Debian 12 (bookworm), written
# out here so that a build needs no dpkg-dev. Other targets (the Windows build) get none of them.
if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

# Stack canaries in every function with arrays or addresses of locals, and format strings that
# cannot be abused.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)

# Position-independent executables, so that the program is loaded at a random address.
add_compile_options(-fPIE)
add_link_options(-pie)

# Full RELRO: the relocations are all made at start-up and their tables then made read-only.
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Checked forms of the C library's memory and string functions. They need optimisation, and the
# sanitizers check those calls themselves (and would miss faults inside the checked forms); a
# packager who sets _FORTIFY_SOURCE in CXXFLAGS keeps that choice.
if(NOT MORVANTE_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
