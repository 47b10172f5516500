# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# install-service.cmake - run by `cmake --install` and by cpack: installs the systemd units
# (every packaging/*.service and packaging/*.socket), the init script and the logrotate
# snippet, or for the client (PELLSORN_SERVICE_PART probe) its watch unit and
# /etc/default/pellsorn-watch (packaging/probe/). It runs at install time because only then is the prefix known (--prefix, the
# package's /usr); the files name the programs as they are packaged, /usr/sbin/pellsorn and
# /usr/bin/pellsorn-probe, and the watch's /etc/default file, and are rewritten to name them
# where this install puts them.
#
# Set by the install rule before this script runs (cmake/packaging.cmake): PELLSORN_SOURCE_DIR,
# PELLSORN_BINARY_DIR, PELLSORN_CONFIGURED_PREFIX, PELLSORN_SBINDIR and PELLSORN_SYSCONFDIR
# (as given, relative to the prefix or absolute), PELLSORN_FULL_SBINDIR and
# PELLSORN_FULL_SYSCONFDIR (GNUInstallDirs' CMAKE_INSTALL_FULL_* for the configured prefix),
# PELLSORN_SYSTEMD_UNITDIR (as given, may be empty), PELLSORN_PKG_UNITDIR and
# PELLSORN_PKG_PREFIX (systemd's pkg-config answers, may be empty), PELLSORN_INSTALL_SYSV (the
# init script and the logrotate snippet, or the units alone).

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

# pellsorn_full_dir(OUT RAW FULL [ETC]): the absolute directory, as GNUInstallDirs makes it:
# for the configured prefix its own answer; for another (cmake --install --prefix) an absolute
# RAW as it is and a relative one under the prefix, where ETC (sysconfdir) gives the system's
# prefixes their /etc and /opt/X its /etc/opt/X.
function(pellsorn_full_dir out raw full)
  if(prefix STREQUAL PELLSORN_CONFIGURED_PREFIX)
    set(dir "${full}")
  elseif(IS_ABSOLUTE "${raw}")
    set(dir "${raw}")
  elseif(ARGN AND raw STREQUAL "etc" AND (prefix STREQUAL "/" OR prefix STREQUAL "/usr"))
    set(dir "/etc")
  elseif(ARGN AND raw STREQUAL "etc" AND prefix MATCHES "^/opt/")
    set(dir "/etc${prefix}")
  elseif(prefix STREQUAL "/")
    set(dir "/${raw}")
  else()
    set(dir "${prefix}/${raw}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

pellsorn_full_dir(sbin_dir "${PELLSORN_SBINDIR}" "${PELLSORN_FULL_SBINDIR}")
pellsorn_full_dir(bin_dir "${PELLSORN_BINDIR}" "${PELLSORN_FULL_BINDIR}")
pellsorn_full_dir(etc_dir "${PELLSORN_SYSCONFDIR}" "${PELLSORN_FULL_SYSCONFDIR}" ETC)
# The units: where asked; else where systemd's pkg-config says, for the prefix systemd itself
# has (/usr: /lib/systemd/system on Debian 12, /usr/lib/systemd/system on a merged /usr), and
# under any other prefix in its lib/systemd/system (systemd reads /usr/local's too).
if(IS_ABSOLUTE "${PELLSORN_SYSTEMD_UNITDIR}")
  set(unit_dir "${PELLSORN_SYSTEMD_UNITDIR}")
elseif(PELLSORN_SYSTEMD_UNITDIR)
  pellsorn_full_dir(unit_dir "${PELLSORN_SYSTEMD_UNITDIR}" "${PELLSORN_CONFIGURED_PREFIX}/${PELLSORN_SYSTEMD_UNITDIR}")
elseif(PELLSORN_PKG_UNITDIR AND prefix STREQUAL PELLSORN_PKG_PREFIX)
  set(unit_dir "${PELLSORN_PKG_UNITDIR}")
else()
  pellsorn_full_dir(unit_dir "lib/systemd/system" "${PELLSORN_CONFIGURED_PREFIX}/lib/systemd/system")
endif()
string(REGEX REPLACE "(.)/+$" "\\1" sbin_dir "${sbin_dir}")
string(REGEX REPLACE "(.)/+$" "\\1" bin_dir "${bin_dir}")
# This script runs in the scope of cmake_install.cmake, which compares component names as
# quoted strings under old policies: no variable here may be named like a component.
set(daemon_path "${sbin_dir}/pellsorn")
set(client_path "${bin_dir}/pellsorn-probe")

# Installs of different prefixes may run at once (the package tests do): one scratch file each.
string(MD5 stage_key "$ENV{DESTDIR}|${prefix}")
set(stage "${PELLSORN_BINARY_DIR}/packaging-stage/${stage_key}")

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(items "")
if(PELLSORN_SERVICE_PART STREQUAL "probe")
  # The client's watch (packaging/probe/), in the client's package.
  list(APPEND items "probe/pellsorn-watch.service|${unit_dir}|pellsorn-watch.service|readable"
                    "probe/pellsorn-watch.default|${etc_dir}/default|pellsorn-watch|readable")
else()
  file(GLOB units RELATIVE "${PELLSORN_SOURCE_DIR}/packaging"
       "${PELLSORN_SOURCE_DIR}/packaging/*.service" "${PELLSORN_SOURCE_DIR}/packaging/*.socket")
  list(SORT units)
  foreach(unit IN LISTS units)
    list(APPEND items "${unit}|${unit_dir}|${unit}|readable")
  endforeach()
  if(PELLSORN_INSTALL_SYSV)
    list(APPEND items "pellsorn.init|${etc_dir}/init.d|pellsorn|runnable"
                      "pellsorn.logrotate|${etc_dir}/logrotate.d|pellsorn|readable")
  endif()
endif()
foreach(item IN LISTS items)
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 source)
  list(GET item 1 destination)
  list(GET item 2 name)
  list(GET item 3 mode)
  file(READ "${PELLSORN_SOURCE_DIR}/packaging/${source}" text)
  string(REPLACE "/usr/sbin/pellsorn" "${daemon_path}" text "${text}")
  string(REPLACE "/usr/bin/pellsorn-probe" "${client_path}" text "${text}")
  string(REPLACE "/etc/default/pellsorn-watch" "${etc_dir}/default/pellsorn-watch" text "${text}")
  file(WRITE "${stage}/${destination}/${name}" "${text}")
  # file(INSTALL) puts DESTDIR in front and records the file in the install manifest.
  file(INSTALL "${stage}/${destination}/${name}" DESTINATION "${destination}" PERMISSIONS ${${mode}})
endforeach()
