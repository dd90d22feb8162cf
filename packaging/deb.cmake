# `make deb`: a Debian package of the release build, through CPack's DEB
# generator. It holds the server and velmora-signups in /usr/bin, the site in
# /usr/share/velmora, and velmora.service and velmora.socket in
# /usr/lib/systemd/system (the unit written for the /usr prefix). Its
# dependencies (libc6, libstdc++6, libgcc-s1) are computed from the binaries by
# dpkg-shlibdeps. The service runs as a user systemd makes up (DynamicUser), so
# the package creates no account; its maintainer scripts reload systemd and
# start nothing.
#
# A package is built on the Debian release it is for: its binaries need the C
# and C++ libraries of the machine that built them at least (one built on
# Debian 13 wants libc6 2.38 and libstdc++6 14, which Debian 12 lacks). So the
# package's version names that release, as Debian's backports and third-party
# packages do: 0.1.0-1~deb12 on Debian 12, 0.1.0-1~deb13 on 13 (and a file name
# of its own for each). The "~" sorts the build for an older release first, so
# an upgrade of the machine to the next release takes the next build.

set(VELMORA_VERSION "0.1.0" CACHE STRING "Version of the Debian package")

# 1~debN on Debian N (from /etc/os-release), plain 1 elsewhere, such as on a
# testing or unstable root, which has no release number.
set(_velmora_revision 1)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _velmora_os REGEX "^(ID|VERSION_ID)=")
  if("ID=debian" IN_LIST _velmora_os)
    foreach(_line IN LISTS _velmora_os)
      if(_line MATCHES "^VERSION_ID=\"?([0-9]+)\"?$")
        set(_velmora_revision "1~deb${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
endif()
set(VELMORA_DEB_REVISION ${_velmora_revision}
    CACHE STRING "Debian revision of the package (the part of the version after the last -)")
set(VELMORA_MAINTAINER "Velmora maintainers <velmora@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMORA_DEB_REVISION})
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
