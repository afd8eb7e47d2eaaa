# SPDX-License-Identifier: Apache-2.0
# 64-bit ARM devices (aarch64); binaries run under qemu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MORVANE_TOOL_PREFIX aarch64-linux-gnu)
set(MORVANE_MULTIARCH aarch64-linux-gnu)
set(MORVANE_EMULATOR qemu-aarch64-static -L /)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
