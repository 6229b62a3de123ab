# Cross-building for 32-bit Windows on Linux: the MinGW-w64 i686 compilers with POSIX threads.
# Only the setup tool is built for 32-bit Windows (setup/CMakeLists.txt, configured on its own).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KAVLEN_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVLEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVLEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVLEN_MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW-w64 tree only; programs run here are Linux's own.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVLEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
