# SPDX-License-Identifier: Apache-2.0
# 32-bit ARM devices (armv7, hard float); binaries run under qemu.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MORVANE_TOOL_PREFIX arm-linux-gnueabihf)
set(MORVANE_MULTIARCH arm-linux-gnueabihf)
set(MORVANE_EMULATOR qemu-arm-static -L /)
# GCC notes that the ABI of some parameters changed in GCC 7.1; nothing of
# this library passes such a parameter across its ABI.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
