# The Windows installer (kavlen.nsi beside this file), made with makensis from the files of this
# build: Kavlen-<version>-setup.exe in the build folder. It is made again on every build, since
# the phone app (Kavlen_Android.apk) may have come beside the program since the last one.
find_program(KAVLEN_MAKENSIS makensis)
if(KAVLEN_MAKENSIS AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KAVLEN_INSTALLER ${PROJECT_BINARY_DIR}/Kavlen-${KAVLEN_VERSION}-setup.exe)
  add_custom_target(installer ALL
    COMMAND ${KAVLEN_MAKENSIS} -V2 -DVERSION=${KAVLEN_VERSION} -DBIN=${KAVLEN_BIN}
      -DSETUP=${KAVLEN_SETUP_OUTPUT_DIR} -DOUTFILE=${KAVLEN_INSTALLER}
      ${CMAKE_CURRENT_LIST_DIR}/kavlen.nsi
    BYPRODUCTS ${KAVLEN_INSTALLER}
    COMMENT "Making the installer Kavlen-${KAVLEN_VERSION}-setup.exe"
    VERBATIM)
  add_dependencies(installer kavlen sha1 kbservice android_help_page AdapterSetup-x64-vista
    AdapterSetup-x64-win7)
  if(TARGET kavlen_apk)
    add_dependencies(installer kavlen_apk)
  endif()
elseif(NOT KAVLEN_MAKENSIS)
  message(STATUS "makensis not found: no installer (./run windows installs it)")
endif()
