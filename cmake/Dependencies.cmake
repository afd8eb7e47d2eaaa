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

# The C++ library the compiler builds against. Debian's GoogleTest and Google
# Benchmark are built for libstdc++ and pass std::string across their
# interfaces, so a libc++ build cannot link them: it builds GoogleTest from
# Debian's sources (package googletest) and leaves the benchmarks out.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() { return 0; }
]] MORVANE_WITH_LIBCXX)

if(MORVANE_BUILD_TESTS AND MORVANE_WITH_LIBCXX)
  set(MORVANE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built with the project when it uses libc++")
  if(NOT EXISTS ${MORVANE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "libc++ build of the tests: GoogleTest's sources not found in "
      "${MORVANE_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Added before the project's warning options: GoogleTest keeps its own.
  add_subdirectory(${MORVANE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
    EXCLUDE_FROM_ALL SYSTEM)
  # Its targets come as GTest::gtest, GTest::gmock, ... as find_package's.
endif()
if(MORVANE_BUILD_BENCH AND MORVANE_WITH_LIBCXX)
  message(STATUS "libc++ build: the benchmarks are left out (Debian's Google Benchmark is built for libstdc++)")
  set(MORVANE_BUILD_BENCH OFF)
endif()
