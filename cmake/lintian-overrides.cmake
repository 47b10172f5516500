# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# lintian-overrides.cmake - pellsorn_lintian_overrides(FILE PACKAGE COMPONENT): FILE as
# lintian's overrides of the Debian package PACKAGE, in COMPONENT. They belong to that package
# alone, not to `cmake --install` on another system: installed only when cpack installs
# (PELLSORN_CPACK, packaging.cmake); debian/ has debhelper install the same file
# (debian/PACKAGE.lintian-overrides).
function(pellsorn_lintian_overrides file package component)
  install(CODE "
    if(\"\$ENV{PELLSORN_CPACK}\")
      set(pellsorn_datarootdir \"${CMAKE_INSTALL_DATAROOTDIR}\")
      if(NOT IS_ABSOLUTE \"\${pellsorn_datarootdir}\")
        set(pellsorn_datarootdir \"\${CMAKE_INSTALL_PREFIX}/\${pellsorn_datarootdir}\")
      endif()
      file(INSTALL \"${file}\"
           DESTINATION \"\${pellsorn_datarootdir}/lintian/overrides\" RENAME ${package}
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()" COMPONENT ${component})
endfunction()
