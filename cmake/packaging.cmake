# packaging.cmake - installing beyond the programs themselves, and the Debian packages.
#
# `cmake --install` puts the daemon in sbin and the client in bin (see CMakeLists.txt), the
# systemd unit in lib/systemd/system, the SysV/BusyBox init script in etc/init.d (/etc/init.d
# for the /usr prefix), the manual pages in share/man and copyright and changelog in
# share/doc/<package>. Two install components split them
# by where they run: `daemon` for the device, `probe` for the hosts that look for devices.
# cpack -G DEB makes one package of each, pellsorn_<version>_<arch>.deb and
# pellsorn-probe_<version>_<arch>.deb, for the architecture of the build: amd64 natively,
# arm64 with cmake/aarch64-linux-gnu.cmake.

install(CODE "
  set(PELLSORN_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(PELLSORN_BINARY_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(PELLSORN_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")" COMPONENT daemon)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-service.cmake COMPONENT daemon)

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
foreach(package_component "pellsorn;daemon" "pellsorn-probe;probe")
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES packaging/copyright ${pellsorn_gz_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The programs keep no .comment section (the compilers' names and versions, of no use on a
# device); stripping, at install, leaves it.
foreach(program pellsorn pellsorn-probe)
  add_custom_command(TARGET ${program} POST_BUILD
                     COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${program}>
                     VERBATIM)
endforeach()

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(pellsorn_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(pellsorn_deb_arch amd64)
else()
  set(pellsorn_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles "/etc/init.d/pellsorn\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellsorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "pellsorn developers <devel@pellsorn.invalid>")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package per component, and nothing else: the tests' own rules are in no component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon probe)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME pellsorn)
# Each description's first line is the package's synopsis (the project-wide summary is left
# unset, or CPack would put it in front of both).
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "network discovery daemon for embedded Linux devices
Answers a UDP probe on port 7877 with the device's name, read for every
probe from /pref/wifi.conf. Comes with a systemd unit and a SysV/BusyBox
init script. For the device; the package pellsorn-probe finds it from
other hosts.")
# The init script is the daemon package's one configuration file: an integrator may edit it.
# The maintainer scripts enable, start, restart, stop and purge the service as debhelper's do;
# their invoke-rc.d --skip-systemd-native needs init-system-helpers 1.54 before they run.
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/preinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_DAEMON_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PROBE_PACKAGE_NAME pellsorn-probe)
set(CPACK_DEBIAN_PROBE_DESCRIPTION "client that finds pellsorn devices on the local networks
Probes every IPv4 interface (or those named, or one address) for devices
running the pellsorn discovery daemon and prints each device's address and
name, as text or as JSON. For the hosts that look for devices.")
# Both packages come from one source, as their changelog says.
set(CPACK_DEBIAN_PROBE_PACKAGE_SOURCE pellsorn)

# libc6 at the version of the newest glibc symbol each program uses, read from the built
# binaries when cpack runs: dpkg-shlibdeps would name the host's cross library package for
# arm64. Each package's Depends comes from its own program. The daemon's also names
# libgcc_s.so.1, which no ELF entry names: glibc's backtrace loads it for the trace, which is
# empty without it (libgcc1 before Debian 11).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/deb-depends.cmake)
#
# Every file's time in the packages is that of the last commit (SOURCE_DATE_EPOCH, unless the
# caller set it), so that two builds of one commit, from two clones, give the same bytes.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb-depends.cmake CONTENT "
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C \"${CMAKE_CURRENT_SOURCE_DIR}\" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES \"^[0-9]+$\")
    message(FATAL_ERROR \"no SOURCE_DATE_EPOCH, and no commit in ${CMAKE_CURRENT_SOURCE_DIR} to take it from\")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \"\${epoch}\")
endif()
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
