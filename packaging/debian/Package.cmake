# The Debian package kavlen_<version>_<architecture>.deb, made by CPack (`./run package`).
#
# The programs keep their companions beside them, as in the build: kavlen, kbservice,
# kavlen-setup, kavlen-services and libsha1.so lie together in /usr/lib/kavlen. The program
# finds its own folder through /proc/self/exe, which names the file a link leads to, so the
# links in /usr/bin (kavlen, kavlen-services) and /usr/sbin (kavlen-setup, for root) change
# nothing in how it finds them. The files that are the same on every architecture, the help
# page and the phone app's package, live in /usr/share/kavlen and are linked from
# /usr/lib/kavlen, where the program looks for them.
set(private lib/kavlen)
set(shared share/kavlen)
set(generated ${CMAKE_CURRENT_BINARY_DIR}/debian)

install(TARGETS kavlen kbservice kavlen-setup kavlen-services RUNTIME DESTINATION ${private})
install(TARGETS sha1 LIBRARY DESTINATION ${private})
install(FILES ${help_page} DESTINATION ${shared})
# The phone app, which the build puts beside the program. A build without it (KAVLEN_APK off)
# makes the package without it, and `./run package` says so.
if(TARGET kavlen_apk)
  install(FILES ${KAVLEN_BIN}/Kavlen_Android.apk DESTINATION ${shared})
else()
  install(FILES ${KAVLEN_BIN}/Kavlen_Android.apk DESTINATION ${shared} OPTIONAL)
endif()

# kavlen_install_link(LINK TARGET): LINK (below the prefix) leads to TARGET, a relative path;
# made only when what it leads to was installed.
function(kavlen_install_link link target)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link}\")
    get_filename_component(folder \"\${link}\" DIRECTORY)
    cmake_path(SET to NORMALIZE \"\${folder}/${target}\")
    if(EXISTS \"\${to}\")
      file(MAKE_DIRECTORY \"\${folder}\")
      file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)
    endif()")
endfunction()
kavlen_install_link(bin/kavlen ../lib/kavlen/kavlen)
kavlen_install_link(bin/kavlen-services ../lib/kavlen/kavlen-services)
kavlen_install_link(sbin/kavlen-setup ../lib/kavlen/kavlen-setup)
kavlen_install_link(${private}/AndroidDrivers.htm ../../share/kavlen/AndroidDrivers.htm)
kavlen_install_link(${private}/Kavlen_Android.apk ../../share/kavlen/Kavlen_Android.apk)

# The manual page kavlen(1), written from the program's own --help and --version with the
# sections of kavlen.h2m, so that the options it lists are always the program's. The program
# opens its usage store when it starts, so it runs here with a data folder in the build.
find_program(KAVLEN_HELP2MAN help2man)
if(KAVLEN_HELP2MAN)
  set(manual ${generated}/kavlen.1)
  add_custom_command(OUTPUT ${manual}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/data
    COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${generated}/data
      ${KAVLEN_HELP2MAN} --no-info --section 1 --include ${CMAKE_CURRENT_LIST_DIR}/kavlen.h2m --output ${manual} $<TARGET_FILE:kavlen>
    COMMAND gzip -9nf ${manual}
    DEPENDS kavlen ${CMAKE_CURRENT_LIST_DIR}/kavlen.h2m
    COMMENT "Writing the manual page kavlen(1)"
    VERBATIM)
  add_custom_target(kavlen_manual ALL DEPENDS ${manual}.gz)
  install(FILES ${manual}.gz DESTINATION share/man/man1)
endif()

# The companion programs' manual pages, kept by hand: kavlen-setup takes no --help, since every
# argument but its two words reinstalls.
foreach(page kavlen-setup.8 kavlen-services.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(OUTPUT ${generated}/${page}.gz
    COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/${page} > ${generated}/${page}.gz
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${page})
  list(APPEND pages ${generated}/${page}.gz)
  install(FILES ${generated}/${page}.gz DESTINATION share/man/man${section})
endforeach()
add_custom_target(kavlen_companion_manuals ALL DEPENDS ${pages})

# The package's documents: its change log (Debian's name for a package made here) and
# copyright, compressed as Debian wants them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${generated}/changelog @ONLY)
add_custom_command(OUTPUT ${generated}/changelog.gz
  COMMAND gzip -9nc ${generated}/changelog > ${generated}/changelog.gz
  DEPENDS ${generated}/changelog)
add_custom_target(kavlen_changelog ALL DEPENDS ${generated}/changelog.gz)
install(FILES ${generated}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
  DESTINATION share/doc/kavlen)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavlen)
set(CPACK_PACKAGE_VERSION ${KAVLEN_VERSION})
set(CPACK_PACKAGE_VENDOR "Kavlen")
set(CPACK_PACKAGE_CONTACT "Kavlen support <support@kavlen.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.kavlen.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share a phone's mobile data connection with this computer")
set(CPACK_PACKAGE_DESCRIPTION "Kavlen lets a computer use a phone's mobile data. A virtual network
adapter (a TUN device) hands every IP packet the computer sends to Kavlen,
which carries it to the phone and delivers what comes back.

Android phones are reached over USB or over ADB's TCP transport (emulators,
Wi-Fi debugging); Kavlen installs its phone app when it is missing.
BlackBerry phones are reached through a Desktop Manager or over Bluetooth.
Each run's traffic is kept in a usage history.")
# The libraries the programs link (libusb, SQLite, libcrypto, libbluetooth, the C++ runtime)
# are found by dpkg-shlibdeps from the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The udev rules that let a user reach a phone's USB debug interface.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS android-sdk-platform-tools-common)
# CPack adds postinst and postrm scripts that run ldconfig, since libsha1.so lies below
# /usr/lib; harmless, though the library is loaded by its full path only.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
