# The one version of Kavlen. `kavlen --version` and the main window show it; the Windows
# files' version resources and manifest, the Debian package and the Windows installer carry
# it. Everything else that names the version is written from here by the build.
set(KAVLEN_VERSION 1.4.5.0)
string(REPLACE "." "," KAVLEN_VERSION_NUMBERS ${KAVLEN_VERSION})
set(KAVLEN_VERSION_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# kavlen_version_header(folder): folder/base/version.h, the version as plain macros that both
# the compilers and the resource compiler read.
function(kavlen_version_header folder)
  configure_file(${KAVLEN_VERSION_SOURCE_DIR}/base/version.h.in ${folder}/base/version.h @ONLY)
endfunction()

# kavlen_version_resource(target description file-name): the version resource that every
# Windows file of Kavlen carries, bound into `target`.
function(kavlen_version_resource target description file_name)
  set(KAVLEN_FILE_DESCRIPTION ${description})
  set(KAVLEN_FILE_NAME ${file_name})
  if(file_name MATCHES "\\.dll$")
    set(KAVLEN_FILE_TYPE VFT_DLL)
  else()
    set(KAVLEN_FILE_TYPE VFT_APP)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${KAVLEN_VERSION_SOURCE_DIR}/resources/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
