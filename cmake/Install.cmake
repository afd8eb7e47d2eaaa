# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts into the prefix:
#
#   lib/libmorvane.so.1.0.0, .so.1 (the SONAME) and .so
#   include/morvane.h
#   lib/cmake/morvane/   find_package(morvane) -> imported target morvane::morvane
#   lib/pkgconfig/morvane.pc
#   bin/morvanectl       when the tool is built, and share/morvane/examples/,
#                        the examples its demo copies, share/man/man1/
#                        morvanectl.1 and share/bash-completion/completions/
#                        morvanectl (tools/CMakeLists.txt)
#   share/morvane/vendor/audio_dynamic_log.xml
#                        the vendor default, every file off: what a device
#                        ships as /vendor/etc/morvane/audio_dynamic_log.xml
#                        and `morvanectl install-default` copies to /data
#
# The library's own dependencies (liblog, libcutils, expat, pthread) are
# recorded in libmorvane.so itself: its NEEDED entries, and a RUNPATH to the
# folder where Debian puts the Android libraries (a link option of
# morvane::deps, so installing keeps it). The exported header includes nothing
# of theirs, so a client compiles and links against morvane alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morvane)

install(TARGETS morvane EXPORT morvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/morvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Not the examples' configuration, which switches everything on.
install(FILES examples/vendor/audio_dynamic_log.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/morvane/vendor)

install(EXPORT morvaneTargets
  NAMESPACE morvane::
  DESTINATION ${MORVANE_CMAKE_DIR})
configure_package_config_file(cmake/morvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/morvaneConfig.cmake
  INSTALL_DESTINATION ${MORVANE_CMAKE_DIR})
# The exported functions and data keep their layout within a major version.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/morvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/morvaneConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/morvaneConfigVersion.cmake
  DESTINATION ${MORVANE_CMAKE_DIR})

# morvane.pc names the prefix literally, so that pkg-config on a /usr install
# gives -I/usr/include and -L/usr/lib/<triplet>, which it drops as the
# system's own, and not a path through the .pc file's folder. The prefix is
# the one of the install itself (cmake --install --prefix), so the file is
# made when installing: a first pass now fills in everything else and leaves
# @MORVANE_PC_PREFIX@ for the second, at install time.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(MORVANE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(MORVANE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(MORVANE_PC_PREFIX "@MORVANE_PC_PREFIX@")
configure_file(cmake/morvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/morvane.pc.in @ONLY)
install(CODE "
  set(MORVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/morvane.pc.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/morvane.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morvane.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET morvanectl)
  # The tool links the internal static library, so it runs without
  # libmorvane.so; like the library it keeps its RUNPATH to the Android
  # libraries, which comes from a link option, not from CMake's build RPATH.
  install(TARGETS morvanectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
