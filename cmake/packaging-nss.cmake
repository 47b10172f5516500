# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# packaging-nss.cmake - the name-service module's install component `nss` and its package,
# libnss-pellsorn_<version>_<arch>.deb: the module in /lib/<triplet> (nss/CMakeLists.txt),
# its manual page, copyright and changelog, lintian's overrides for it; the maintainer
# scripts that put pellsorn in and take it out of /etc/nsswitch.conf are debhelper's
# (packaging.cmake's deb-depends.cmake). Included by packaging.cmake before CPack, with its
# compressed documents at hand.

add_custom_command(OUTPUT ${pellsorn_gz_dir}/libnss_pellsorn.8.gz
                   COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" gzip
                           ${CMAKE_CURRENT_SOURCE_DIR}/man/libnss_pellsorn.8
                           ${pellsorn_gz_dir}/libnss_pellsorn.8.gz
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/libnss_pellsorn.8 VERBATIM)
add_custom_target(compressed_nss_docs ALL DEPENDS ${pellsorn_gz_dir}/libnss_pellsorn.8.gz)
install(FILES ${pellsorn_gz_dir}/libnss_pellsorn.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT nss)
install(FILES packaging/copyright ${pellsorn_gz_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libnss-pellsorn COMPONENT nss)

pellsorn_lintian_overrides(${CMAKE_CURRENT_SOURCE_DIR}/packaging/libnss-pellsorn/lintian-overrides
                           libnss-pellsorn nss)

list(APPEND CPACK_COMPONENTS_ALL nss)
set(CPACK_DEBIAN_NSS_PACKAGE_NAME libnss-pellsorn)
set(CPACK_DEBIAN_NSS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_NSS_PACKAGE_SOURCE pellsorn)
set(CPACK_DEBIAN_NSS_DESCRIPTION "name service module that resolves pellsorn devices' names
A module of the C library's name service switch: NAME.pellsorn is the IPv4
address of the pellsorn device on the host's networks that answers with
NAME, for every program (ssh, ping, curl, a web browser). The package adds
pellsorn to the hosts line of /etc/nsswitch.conf when installed, not when
upgraded.")
# The module's copies for two architectures install side by side, as the C library's do.
# CPack has no field for it: the line follows the one of the priority.
set(CPACK_DEBIAN_NSS_PACKAGE_PRIORITY "optional\nMulti-Arch: same")
