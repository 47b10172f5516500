# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging.cmake - installing beyond the programs themselves, and the Debian packages.
#
# `cmake --install` puts the daemon in CMAKE_INSTALL_SBINDIR and the client in
# CMAKE_INSTALL_BINDIR (see CMakeLists.txt), the systemd units in PELLSORN_SYSTEMD_UNITDIR, the
# SysV/BusyBox init script in CMAKE_INSTALL_SYSCONFDIR/init.d and the logrotate snippet in
# CMAKE_INSTALL_SYSCONFDIR/logrotate.d (/etc for the /usr prefix, as GNUInstallDirs has it;
# neither with PELLSORN_INSTALL_SYSV=OFF, for an image that runs systemd alone),
# the manual pages in CMAKE_INSTALL_MANDIR and copyright and changelog in
# CMAKE_INSTALL_DOCDIR, and beside it in pellsorn-probe for the client. Each directory may be
# relative to the prefix or absolute. Two install components split them by where they run:
# `daemon` for the device, `probe` for the hosts that look for devices (and `nss`,
# packaging-nss.cmake). cpack -G DEB makes one package of each, pellsorn_<version>_<arch>.deb
# and pellsorn-probe_<version>_<arch>.deb (and libnss-pellsorn), and their debug symbols,
# pellsorn-dbgsym, pellsorn-probe-dbgsym and libnss-pellsorn-dbgsym, for the architecture of
# the build: amd64 natively, arm64 with cmake/aarch64-linux-gnu.cmake.

# The init script and its logrotate snippet, which a systemd-only image does without.
option(PELLSORN_INSTALL_SYSV "install the SysV/BusyBox init script and its logrotate snippet" ON)

# Where the units go; empty: systemd's own answer (install-service.cmake).
set(PELLSORN_SYSTEMD_UNITDIR "" CACHE STRING
    "directory of the systemd units (empty: pkg-config systemd's systemdsystemunitdir for its own prefix, else PREFIX/lib/systemd/system)")
set(pellsorn_pkg_unitdir "")
set(pellsorn_pkg_prefix "")
if(NOT PELLSORN_SYSTEMD_UNITDIR)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(pellsorn_pkg_unitdir systemd systemdsystemunitdir)
    pkg_get_variable(pellsorn_pkg_prefix systemd prefix)
    # A cross build's pkg-config puts its sysroot in front; the device sees the path without it.
    if(DEFINED ENV{PKG_CONFIG_SYSROOT_DIR} AND NOT "$ENV{PKG_CONFIG_SYSROOT_DIR}" STREQUAL "")
      string(REPLACE "$ENV{PKG_CONFIG_SYSROOT_DIR}" "" pellsorn_pkg_unitdir "${pellsorn_pkg_unitdir}")
    endif()
  endif()
endif()

# The daemon's units, init script and logrotate snippet, and the client's watch unit and its
# /etc/default file, each with its component (install-service.cmake).
foreach(part daemon probe)
  install(CODE "
  set(PELLSORN_SERVICE_PART ${part})
  set(PELLSORN_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(PELLSORN_BINARY_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(PELLSORN_CONFIGURED_PREFIX \"${CMAKE_INSTALL_PREFIX}\")
  set(PELLSORN_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(PELLSORN_FULL_SBINDIR \"${CMAKE_INSTALL_FULL_SBINDIR}\")
  set(PELLSORN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(PELLSORN_FULL_BINDIR \"${CMAKE_INSTALL_FULL_BINDIR}\")
  set(PELLSORN_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(PELLSORN_FULL_SYSCONFDIR \"${CMAKE_INSTALL_FULL_SYSCONFDIR}\")
  set(PELLSORN_SYSTEMD_UNITDIR \"${PELLSORN_SYSTEMD_UNITDIR}\")
  set(PELLSORN_PKG_UNITDIR \"${pellsorn_pkg_unitdir}\")
  set(PELLSORN_PKG_PREFIX \"${pellsorn_pkg_prefix}\")
  set(PELLSORN_INSTALL_SYSV \"${PELLSORN_INSTALL_SYSV}\")" COMPONENT ${part})
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-service.cmake COMPONENT ${part})
endforeach()

# As Debian ships them: manual pages and the changelog compressed with gzip -9n (no name, no
# time in the header, so the same bytes from every build), and in share/doc/<package> the
# machine-readable copyright and the changelog.
set(pellsorn_gz_dir ${CMAKE_CURRENT_BINARY_DIR}/gz)
foreach(item "man/pellsorn.8;man8;daemon" "man/pellsorn-probe.1;man1;probe" "packaging/changelog;;")
  list(GET item 0 source)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${pellsorn_gz_dir}/${name}.gz
                     COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" gzip
                             ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${pellsorn_gz_dir}/${name}.gz
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND pellsorn_gz ${pellsorn_gz_dir}/${name}.gz)
endforeach()
file(MAKE_DIRECTORY ${pellsorn_gz_dir})
add_custom_target(compressed_docs ALL DEPENDS ${pellsorn_gz})
install(FILES ${pellsorn_gz_dir}/pellsorn.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
install(FILES ${pellsorn_gz_dir}/pellsorn-probe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT probe)
# The daemon's documents in CMAKE_INSTALL_DOCDIR (share/doc/pellsorn), the client's beside it.
get_filename_component(pellsorn_doc_root "${CMAKE_INSTALL_DOCDIR}" DIRECTORY)
foreach(dir_component "${CMAKE_INSTALL_DOCDIR};daemon" "${pellsorn_doc_root}/pellsorn-probe;probe")
  list(GET dir_component 0 dir)
  list(GET dir_component 1 component)
  install(FILES packaging/copyright ${pellsorn_gz_dir}/changelog.gz DESTINATION ${dir}
          COMPONENT ${component})
endforeach()

# The programs keep no .comment section, and their debug information apart
# (cmake/strip-comment.cmake), with the objcopy CMakeLists.txt found; the module likewise
# (nss/CMakeLists.txt).
if(pellsorn_objcopy)
  foreach(program pellsorn pellsorn-probe)
    add_custom_command(TARGET ${program} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${pellsorn_objcopy}
                               -DPROGRAM=$<TARGET_FILE:${program}>
                               -DDEBUG_FILE=$<TARGET_FILE:${program}>.debug
                               -P ${CMAKE_CURRENT_LIST_DIR}/strip-comment.cmake
                       VERBATIM)
  endforeach()
else()
  message(STATUS "no objcopy: the programs and the module keep their .comment section")
endif()

# The debug symbols, as Debian ships them: each program's debug information (kept apart after
# the link, above) as /usr/lib/debug/.build-id/XX/YYYY.debug, named by the program's build ID,
# which stripping leaves in the program; the component daemon_dbgsym, probe_dbgsym or
# nss_dbgsym, installed only when named (cpack makes pellsorn-dbgsym, pellsorn-probe-dbgsym and
# libnss-pellsorn-dbgsym of them).
foreach(program_component "pellsorn;daemon_dbgsym;pellsorn" "pellsorn-probe;probe_dbgsym;pellsorn-probe"
                          "nss_pellsorn;nss_dbgsym;libnss-pellsorn")
  list(GET program_component 0 program)
  list(GET program_component 1 component)
  list(GET program_component 2 package)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_READELF}\" -n \"$<TARGET_FILE:${program}>\"
                    OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
    if(failed OR NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"$<TARGET_FILE:${program}> has no build ID\")
    endif()
    file(INSTALL \"$<TARGET_FILE:${program}>.debug\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\"
         RENAME \"\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  # As debhelper's: the documents are the package's own, through a link.
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc\")
    file(CREATE_LINK ${package} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/${package}-dbgsym\" SYMBOLIC)"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(pellsorn_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(pellsorn_deb_arch amd64)
else()
  set(pellsorn_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellsorn)
set(CPACK_PACKAGE_VERSION ${PELLSORN_VERSION})
# The install script must see /usr itself as the prefix to place the init script in /etc. With
# DESTDIR it does (CPACK_INSTALL_PREFIX is then the prefix), and everything, /etc included,
# still lands in the package's staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${pellsorn_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(PELLSORN_MAINTAINER "pellsorn developers <devel@pellsorn.invalid>" CACHE STRING
    "the packages' Maintainer: name and address of whoever builds and answers for them")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLSORN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package per component, and nothing else: the tests' own rules are in no component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon probe daemon_dbgsym probe_dbgsym nss_dbgsym)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME pellsorn)
# Each description's first line is the package's synopsis (the project-wide summary is left
# unset, or CPack would put it in front of both).
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "network discovery daemon for embedded Linux devices
Answers a UDP probe on port 7877 with the device's name, read for every
probe from /pref/wifi.conf. Comes with a systemd unit and a SysV/BusyBox
init script. For the device; the package pellsorn-probe finds it from
other hosts.")
# The daemon package's maintainer scripts, its conffiles (the init script and the logrotate
# snippet, which an integrator may edit) and the Pre-Depends the scripts need are debhelper's,
# as for debian/: scripts/maintainer-scripts makes them when cpack runs (deb-depends.cmake).
set(CPACK_DEBIAN_PROBE_PACKAGE_NAME pellsorn-probe)
set(CPACK_DEBIAN_PROBE_DESCRIPTION "client that finds pellsorn devices on the local networks
Probes every IPv4 interface (or those named, or one address) for devices
running the pellsorn discovery daemon and prints each device's address and
name, as text or as JSON. For the hosts that look for devices.")
# Their Source field, and the lines after it, which name the build ID (deb-depends.cmake).
foreach(component_package "DAEMON;pellsorn" "PROBE;pellsorn-probe" "NSS;libnss-pellsorn")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_NAME ${package}-dbgsym)
  set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_DEPENDS "${package} (= ${PELLSORN_VERSION})")
  set(CPACK_DEBIAN_${component}_DBGSYM_DESCRIPTION "debug symbols for ${package}")
endforeach()
# Both packages come from one source, as their changelog says. The client serves any
# architecture's programs alike (Multi-Arch: foreign), a field CPack has no variable for: it
# follows the Source field, one line of the control file.
set(CPACK_DEBIAN_PROBE_PACKAGE_SOURCE "pellsorn\nMulti-Arch: foreign")

# Run by cpack before it packages: the daemon's and the module's maintainer scripts from debhelper
# (above), and libc6 at the version of the newest glibc symbol each program uses, read from the built
# binaries when cpack runs: dpkg-shlibdeps would name the host's cross library package for
# arm64. Each package's Depends comes from its own program. The daemon's also names
# libgcc_s.so.1, which no ELF entry names: glibc's backtrace loads it for the trace, which is
# empty without it (libgcc1 before Debian 11).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/deb-depends.cmake)
#
# Every file's time in the packages is that of the changelog's first entry, as dpkg-buildpackage
# takes it (SOURCE_DATE_EPOCH, unless the caller set it): two builds of one source, from a
# clone or a release tarball, give the same bytes.
#
# The debug symbols' packages name the build ID of their program, as debhelper's do
# (Build-Ids:), read from the built binaries when cpack runs. The module's, as the module,
# installs beside its copies for other architectures (Multi-Arch: same).
#
# PELLSORN_CPACK tells the install rules that this install is a package's: the lintian
# overrides go into the Debian packages alone (packaging-nss.cmake).
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb-depends.cmake CONTENT "
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(STRINGS \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog\" trailer REGEX \"^ -- \" LIMIT_COUNT 1)
  string(REGEX REPLACE \"^ -- .*>  \" \"\" date \"\${trailer}\")
  execute_process(COMMAND date -u -d \"\${date}\" +%s OUTPUT_VARIABLE epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES \"^[0-9]+$\")
    message(FATAL_ERROR \"no SOURCE_DATE_EPOCH, and no date in the first entry of packaging/changelog ('\${trailer}')\")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \"\${epoch}\")
endif()
set(ENV{PELLSORN_CPACK} 1)
function(pellsorn_build_id binary out)
  execute_process(COMMAND \"${CMAKE_READELF}\" -n \"\${binary}\"
                  OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
  if(failed OR NOT notes MATCHES \"Build ID: ([0-9a-f]+)\")
    message(FATAL_ERROR \"\${binary} has no build ID\")
  endif()
  set(\${out} \"pellsorn\\nAuto-Built-Package: debug-symbols\\nBuild-Ids: \${CMAKE_MATCH_1}\" PARENT_SCOPE)
endfunction()
pellsorn_build_id(\"$<TARGET_FILE:pellsorn>\" CPACK_DEBIAN_DAEMON_DBGSYM_PACKAGE_SOURCE)
pellsorn_build_id(\"$<TARGET_FILE:pellsorn-probe>\" CPACK_DEBIAN_PROBE_DBGSYM_PACKAGE_SOURCE)
pellsorn_build_id(\"$<TARGET_FILE:nss_pellsorn>\" CPACK_DEBIAN_NSS_DBGSYM_PACKAGE_SOURCE)
set(CPACK_DEBIAN_NSS_DBGSYM_PACKAGE_SOURCE \"\${CPACK_DEBIAN_NSS_DBGSYM_PACKAGE_SOURCE}\\nMulti-Arch: same\")
# Into this cpack run's own folder: runs side by side (the package tests) would share one.
set(pellsorn_control \"\${CPACK_PACKAGE_DIRECTORY}/deb-control\")
execute_process(COMMAND sh \"${CMAKE_CURRENT_SOURCE_DIR}/scripts/maintainer-scripts\"
                        \"${CMAKE_CURRENT_SOURCE_DIR}\" \"\${pellsorn_control}\"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR \"the daemon package's maintainer scripts: scripts/maintainer-scripts failed\")
endif()
# The daemon's, and the client's (its watch unit's) in probe/.
foreach(component_dir \"DAEMON;.\" \"PROBE;probe\")
  list(GET component_dir 0 component)
  list(GET component_dir 1 dir)
  set(CPACK_DEBIAN_\${component}_PACKAGE_CONTROL_EXTRA \"\")
  foreach(file conffiles preinst postinst prerm postrm)
    if(EXISTS \"\${pellsorn_control}/\${dir}/\${file}\")
      list(APPEND CPACK_DEBIAN_\${component}_PACKAGE_CONTROL_EXTRA \"\${pellsorn_control}/\${dir}/\${file}\")
    endif()
  endforeach()
  file(READ \"\${pellsorn_control}/\${dir}/pre-depends\" CPACK_DEBIAN_\${component}_PACKAGE_PREDEPENDS)
  string(STRIP \"\${CPACK_DEBIAN_\${component}_PACKAGE_PREDEPENDS}\" CPACK_DEBIAN_\${component}_PACKAGE_PREDEPENDS)
endforeach()
set(CPACK_DEBIAN_NSS_PACKAGE_CONTROL_EXTRA \"\")
foreach(file preinst postinst prerm postrm triggers)
  if(EXISTS \"\${pellsorn_control}/libnss-pellsorn/\${file}\")
    list(APPEND CPACK_DEBIAN_NSS_PACKAGE_CONTROL_EXTRA \"\${pellsorn_control}/libnss-pellsorn/\${file}\")
  endif()
endforeach()
function(pellsorn_depends binary out)
  execute_process(COMMAND \"${CMAKE_READELF}\" -V \"\${binary}\"
                  OUTPUT_VARIABLE versions RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"cannot read the symbol versions of \${binary}\")
  endif()
  string(REGEX MATCHALL \"GLIBC_[0-9.]+\" versions \"\${versions}\")
  set(newest 0)
  foreach(v IN LISTS versions)
    string(REPLACE GLIBC_ \"\" v \"\${v}\")
    if(v VERSION_GREATER newest)
      set(newest \"\${v}\")
    endif()
  endforeach()
  set(\${out} \"libc6 (>= \${newest})\${ARGN}\" PARENT_SCOPE)
endfunction()
pellsorn_depends(\"$<TARGET_FILE:pellsorn>\" CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS \", libgcc-s1 | libgcc1\")
pellsorn_depends(\"$<TARGET_FILE:pellsorn-probe>\" CPACK_DEBIAN_PROBE_PACKAGE_DEPENDS)
pellsorn_depends(\"$<TARGET_FILE:nss_pellsorn>\" CPACK_DEBIAN_NSS_PACKAGE_DEPENDS)
")
include(${CMAKE_CURRENT_LIST_DIR}/packaging-nss.cmake)
include(CPack)
