# SPDX-License-Identifier: Apache-2.0
# Shared part of the toolchain files: a cross build with Debian's
# crossbuild-essential compilers and the target's multiarch packages
# (scripts/bootstrap.sh TARGET installs them). The including file sets
#   MORVANE_TOOL_PREFIX   the compilers' prefix, as in arm-linux-gnueabihf-gcc
#   MORVANE_MULTIARCH     the library folder, as in /usr/lib/arm-linux-gnueabihf
#   MORVANE_EMULATOR      how to run a target binary on the build machine,
#                         empty where it runs natively
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MORVANE_TOOL_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${MORVANE_TOOL_PREFIX}-g++)
# Finds the target's libraries in /usr/lib/<multiarch>, the Android ones in
# its android/ folder.
set(CMAKE_LIBRARY_ARCHITECTURE ${MORVANE_MULTIARCH})
# ctest, gtest_discover_tests and the tests that start a target binary run
# it through this.
if(MORVANE_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVANE_EMULATOR})
endif()
# pkg-config would otherwise hand the build machine's expat to the linker.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MORVANE_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
