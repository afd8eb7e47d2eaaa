# 32-bit x86 (the emulator's ABI); an x86_64 machine runs its binaries
# natively.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MORVANE_TOOL_PREFIX i686-linux-gnu)
set(MORVANE_MULTIARCH i386-linux-gnu)
set(MORVANE_EMULATOR "")
# Android's x86 ABI requires SSSE3, and its compilers assume it; Debian's
# i686 baseline has no SSE, under which GCC refuses the vector code of the
# lookups (-Wpsabi).
set(CMAKE_C_FLAGS_INIT "-mssse3 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-mssse3 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
