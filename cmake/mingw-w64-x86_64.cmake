# Cross-building the Windows program on Debian with mingw-w64 (g++-mingw-w64-x86-64-posix).
# The program is linked statically, so that morvante.exe is the one file a user needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVANTE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVANTE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVANTE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVANTE_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVANTE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
