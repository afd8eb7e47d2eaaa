# SPDX-License-Identifier: Apache-2.0
# 32-bit x86 with Debian's i686 baseline (no SSE), the flags a plain
# consumer build gets; an x86_64 machine runs its binaries natively. The
# i386 preset adds what Android's x86 ABI requires (SSSE3).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MORVANE_TOOL_PREFIX i686-linux-gnu)
set(MORVANE_MULTIARCH i386-linux-gnu)
set(MORVANE_EMULATOR "")
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
