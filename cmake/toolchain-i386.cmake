# 32-bit x86 (the emulator's ABI); an x86_64 machine runs its binaries
# natively.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MORVANE_TOOL_PREFIX i686-linux-gnu)
set(MORVANE_MULTIARCH i386-linux-gnu)
set(MORVANE_EMULATOR "")
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
