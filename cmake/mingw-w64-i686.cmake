# Cross toolchain: 32-bit Windows from Debian's MinGW-w64 (posix thread model).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KV_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
