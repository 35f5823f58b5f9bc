# The Debian package of hopgate, built by CPack from a built tree:
#
#   cmake --build build && (cd build && cpack -G DEB)
#
# It holds the executable, the service's unit, its manual page and its
# documents. The maintainer scripts enable, start, stop and forget the service
# through Debian's helpers, which honour the operator's choices and
# policy-rc.d. The builder names the maintainer:
#
#   cmake --preset default -DHOPGATE_MAINTAINER="Name <address>"

include(GNUInstallDirs)

install(TARGETS hopgate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Manual pages are installed compressed, with no name or time stamp in the
# gzip header so that two builds of one source give the same package.
find_program(HOPGATE_GZIP gzip REQUIRED)
set(HOPGATE_MANPAGE ${CMAKE_BINARY_DIR}/man/hopgate.8.gz)
add_custom_command(
  OUTPUT ${HOPGATE_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${HOPGATE_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/man/hopgate.8 > ${HOPGATE_MANPAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/man/hopgate.8
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(hopgate_manpage ALL DEPENDS ${HOPGATE_MANPAGE})
install(FILES ${HOPGATE_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The unit -install would write for /usr/sbin/hopgate (a test keeps the two
# the same), where packaged units go.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zididida.service DESTINATION /lib/systemd/system)

# The changelog, compressed as Debian wants it.
set(HOPGATE_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${HOPGATE_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${HOPGATE_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${HOPGATE_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(hopgate_changelog ALL DEPENDS ${HOPGATE_CHANGELOG})

set(HOPGATE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/hopgate)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${HOPGATE_CHANGELOG}
        DESTINATION ${HOPGATE_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hopgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(HOPGATE_MAINTAINER "hopgate developers <maintainers@hopgate.example.org>"
    CACHE STRING "The package's maintainer, as \"Name <address>\"")
set(CPACK_PACKAGE_CONTACT "${HOPGATE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that redirects requests to another port")
# Control-file lines: wrapped here, since dpkg shows them as they are.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "hopgate answers every GET, HEAD and POST request on one TCP port with a\n"
  "redirect to the same host on another port. It runs unattended as the\n"
  "systemd service zididida, reads its two ports from\n"
  "/etc/zididida/hopgate.ini, reloads them on request, and tells systemctl\n"
  "status what it is doing.\n"
  "Installing the package enables and starts the service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are read from the executable by dpkg-shlibdeps; the
# unit's reload runs /bin/kill.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
# Maintainer scripts 0755 and control files 0644, whatever the checkout gave.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
