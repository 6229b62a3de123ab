# Cross-building the Windows program on Linux: the 64-bit MinGW-w64 compilers with POSIX
# threads (std::thread and std::mutex need them), Windows resources through windres.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVLEN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVLEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVLEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVLEN_MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW-w64 tree only; programs run here are Linux's own.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVLEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

