# What the Windows build takes from outside, built here with the cross compilers:
# - SQLite from the amalgamation that ./run windows unpacks and checks (KAVLEN_SQLITE_SOURCE),
#   in the serialized threading mode that both of the program's stores need;
# - GoogleTest and GoogleMock from Debian's sources.
set(KAVLEN_SQLITE_SOURCE "" CACHE PATH "Folder with sqlite3.c and sqlite3.h")
if(NOT EXISTS "${KAVLEN_SQLITE_SOURCE}/sqlite3.c")
  message(FATAL_ERROR "KAVLEN_SQLITE_SOURCE must name the SQLite amalgamation (./run windows)")
endif()
add_library(kavlen_sqlite3 STATIC ${KAVLEN_SQLITE_SOURCE}/sqlite3.c)
target_include_directories(kavlen_sqlite3 SYSTEM PUBLIC ${KAVLEN_SQLITE_SOURCE})
target_compile_definitions(kavlen_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# The amalgamation is not ours to keep warnings-clean.
target_compile_options(kavlen_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS kavlen_sqlite3)

set(KAVLEN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${KAVLEN_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own build names its targets GTest::gtest_main, GTest::gmock and so on.

# Every Windows file carries its runtime: the programs run from any folder and under Wine
# without the compiler's DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
# The program's Windows text is 8-bit throughout; Windows 7 is the oldest system it runs on.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
