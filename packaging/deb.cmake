# `make deb`: a Debian package of the release build, through CPack's DEB
# generator. It holds the server and velmora-signups in /usr/bin, the site in
# /usr/share/velmora, and velmora.service and velmora.socket in
# /usr/lib/systemd/system (the unit written for the /usr prefix). Its
# dependencies (libc6, libstdc++6, libgcc-s1) are computed from the binaries by
# dpkg-shlibdeps. The service runs as a user systemd makes up (DynamicUser), so
# the package creates no account; its maintainer scripts reload systemd and
# start nothing.

set(VELMORA_VERSION "0.1.0" CACHE STRING "Version of the Debian package")
set(VELMORA_MAINTAINER "Velmora maintainers <velmora@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMORA_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Velmora home page web server\n\
One process that renders the Velmora home page from its templates, serves its\n\
static files and logs waiting-list sign-ups to the journal; velmora-signups\n\
turns those log lines into CSV. Start it with velmora.service, or with\n\
velmora.socket for restarts that refuse no connection.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
