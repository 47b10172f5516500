# packaging.cmake - installing beyond the daemon itself, and the Debian package.
#
# `cmake --install` puts the daemon in sbin (see CMakeLists.txt), the systemd unit in
# lib/systemd/system and the SysV/BusyBox init script in etc/init.d (/etc/init.d for the /usr
# prefix). cpack -G DEB makes pellsorn_<version>_<arch>.deb of the same files, for the
# architecture of the build: amd64 natively, arm64 with cmake/aarch64-linux-gnu.cmake.

install(CODE "
  set(PELLSORN_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(PELLSORN_BINARY_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(PELLSORN_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-service.cmake)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(pellsorn_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(pellsorn_deb_arch amd64)
else()
  set(pellsorn_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

# The init script is the package's one configuration file: an integrator may edit it.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles "/etc/init.d/pellsorn\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellsorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network discovery daemon for embedded Linux devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Answers a UDP probe on port 7877 with the device's name, read for every probe from\n /pref/wifi.conf. Comes with a systemd unit and a SysV/BusyBox init script.")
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libc6 at the version of the newest glibc symbol the daemon uses, read from the built binary
# when cpack runs: dpkg-shlibdeps would name the host's cross library package for arm64. And
# libgcc_s.so.1, which no ELF entry names: glibc's backtrace loads it for the trace, which is
# empty without it (libgcc1 before Debian 11).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/deb-depends.cmake)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb-depends.cmake CONTENT "
execute_process(COMMAND \"${CMAKE_READELF}\" -V \"$<TARGET_FILE:pellsorn>\"
                OUTPUT_VARIABLE versions RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR \"cannot read the symbol versions of $<TARGET_FILE:pellsorn>\")
endif()
string(REGEX MATCHALL \"GLIBC_[0-9.]+\" versions \"\${versions}\")
set(newest 0)
foreach(v IN LISTS versions)
  string(REPLACE GLIBC_ \"\" v \"\${v}\")
  if(v VERSION_GREATER newest)
    set(newest \"\${v}\")
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"libc6 (>= \${newest}), libgcc-s1 | libgcc1\")
")
include(CPack)

if(BUILD_TESTING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(pellsorn_machine AArch64)
  else()
    set(pellsorn_machine "Advanced Micro Devices X86-64")
  endif()
  set(pellsorn_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_test(NAME packaging_install
           COMMAND ${pellsorn_tests}/packaging_install.sh ${pellsorn_shipped_build} ${CMAKE_READELF}
                   $<TARGET_FILE:sandbox-run> ${pellsorn_shipped_probe}
                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME packaging_init
           COMMAND ${pellsorn_tests}/packaging_init.sh ${CMAKE_CURRENT_SOURCE_DIR}/packaging/pellsorn.init
                   $<TARGET_FILE:sandbox-run> ${pellsorn_shipped_daemon} ${pellsorn_shipped_probe}
                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME packaging_deb
           COMMAND ${pellsorn_tests}/packaging_deb.sh ${CMAKE_CPACK_COMMAND} ${pellsorn_shipped_build}
                   ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_READELF} ${pellsorn_deb_arch}
                   ${pellsorn_machine})
  add_test(NAME packaging_abi
           COMMAND ${pellsorn_tests}/packaging_abi.sh ${CMAKE_CPACK_COMMAND} ${pellsorn_shipped_build}
                   ${CMAKE_READELF} ${pellsorn_shipped_probe})
  set_tests_properties(packaging_install packaging_init packaging_deb packaging_abi PROPERTIES
    LABELS packaging SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
