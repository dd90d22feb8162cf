# Runs inside `cmake --install`: writes the systemd unit for the prefix being
# installed to (CMAKE_INSTALL_PREFIX here is the --prefix given, if any) and
# installs it. The paths in the unit are the final ones, without DESTDIR, which
# file(INSTALL) adds by itself.

foreach(dir BINDIR SITEDIR)
  if(NOT IS_ABSOLUTE "${VELMORA_${dir}}")
    set(VELMORA_${dir} "${CMAKE_INSTALL_PREFIX}/${VELMORA_${dir}}")
  endif()
endforeach()

# One file per destination, so that installs to two places never share one.
string(MD5 _key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(_unit "${VELMORA_UNIT_WORK}/unit-${_key}/velmora.service")
configure_file("${VELMORA_UNIT_IN}" "${_unit}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_unit}")
