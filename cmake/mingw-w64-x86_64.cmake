# Cross build for Windows on x86-64 with Debian's MinGW-w64 (GCC, POSIX
# threads: std::thread and std::mutex need them):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# Programs run under wine64 where CMake or CTest must run them (test
# discovery, the tests): TESSERA_WINE names wine's launcher.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# MinGW's run-time has the POSIX names of its thread-safe functions
# (localtime_r) under this flag.
set(CMAKE_CXX_FLAGS_INIT "-D_POSIX_THREAD_SAFE_FUNCTIONS")

# One self-contained .exe each: no MinGW run-time DLLs to carry beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(TESSERA_WINE /usr/lib/wine/wine64 CACHE FILEPATH "wine's launcher for Windows programs")
set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSERA_WINE})
