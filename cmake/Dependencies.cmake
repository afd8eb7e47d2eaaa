# SPDX-License-Identifier: Apache-2.0
# Android's liblog and libcutils as Debian packages them, and expat.
# Everything the library links comes through the interface target morvane::deps.
find_path(ANDROID_INCLUDE_DIR NAMES android/log.h cutils/str_parms.h
  PATHS /usr/include/android REQUIRED)
find_library(ANDROID_LOG_LIBRARY NAMES log
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH REQUIRED)
find_library(ANDROID_CUTILS_LIBRARY NAMES cutils
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH REQUIRED)
find_package(EXPAT REQUIRED)
find_package(Threads REQUIRED)

get_filename_component(ANDROID_LIBRARY_DIR ${ANDROID_LOG_LIBRARY} DIRECTORY)

add_library(morvane_deps INTERFACE)
add_library(morvane::deps ALIAS morvane_deps)
target_include_directories(morvane_deps SYSTEM INTERFACE ${ANDROID_INCLUDE_DIR})
target_link_libraries(morvane_deps INTERFACE
  ${ANDROID_LOG_LIBRARY} ${ANDROID_CUTILS_LIBRARY} EXPAT::EXPAT Threads::Threads)
# Debian installs the Android libraries outside the loader's default path.
target_link_options(morvane_deps INTERFACE "LINKER:-rpath,${ANDROID_LIBRARY_DIR}")
