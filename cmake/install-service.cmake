# install-service.cmake - run by `cmake --install` and by cpack: installs the systemd units and
# the init script. It runs at install time because only then is the prefix known (--prefix,
# the package's /usr); the files name the daemon as it is packaged, /usr/sbin/pellsorn, and
# are rewritten for any other prefix.
#
# Set by the install rule before this script runs: PELLSORN_SOURCE_DIR, PELLSORN_BINARY_DIR,
# PELLSORN_SBINDIR (relative to the prefix).

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
# As GNUInstallDirs has it: the system's own prefixes keep their settings in /etc.
if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
  set(etc_dir "/etc")
else()
  set(etc_dir "${prefix}/etc")
endif()
# This script runs in the scope of cmake_install.cmake, which compares component names as
# quoted strings under old policies: no variable here may be named like a component.
set(daemon_path "${prefix}/${PELLSORN_SBINDIR}/pellsorn")

# Installs of different prefixes may run at once (the package tests do): one scratch file each.
string(MD5 stage_key "$ENV{DESTDIR}|${prefix}")
set(stage "${PELLSORN_BINARY_DIR}/packaging-stage/${stage_key}")

foreach(item "pellsorn.service;${prefix}/lib/systemd/system;pellsorn.service;OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ"
             "pellsorn.socket;${prefix}/lib/systemd/system;pellsorn.socket;OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ"
             "pellsorn.init;${etc_dir}/init.d;pellsorn;OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE")
  list(GET item 0 source)
  list(GET item 1 destination)
  list(GET item 2 name)
  list(SUBLIST item 3 -1 permissions)
  string(REPLACE " " ";" permissions "${permissions}")
  file(READ "${PELLSORN_SOURCE_DIR}/packaging/${source}" text)
  string(REPLACE "/usr/sbin/pellsorn" "${daemon_path}" text "${text}")
  file(WRITE "${stage}/${name}" "${text}")
  # file(INSTALL) puts DESTDIR in front and records the file in the install manifest.
  file(INSTALL "${stage}/${name}" DESTINATION "${destination}" PERMISSIONS ${permissions})
endforeach()
