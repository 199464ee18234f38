# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (GCC, POSIX threads).
# scripts/build-windows.sh passes this file; TONVIA_WINDOWS_STAGE names the folder where it
# installed the static libraries it built for Windows (OpenSSL, Opus, libpng, libjpeg).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix)
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix)

if(NOT TONVIA_WINDOWS_STAGE)
    set(TONVIA_WINDOWS_STAGE "$ENV{TONVIA_WINDOWS_STAGE}")
endif()
# Try-compiles see the same stage.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TONVIA_WINDOWS_STAGE)

# Libraries and headers come only from MinGW's own tree and the stage, never from the build
# machine's /usr/include and /usr/lib. Programs (pkg-config, juceaide) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TONVIA_WINDOWS_STAGE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TONVIA_WINDOWS_STAGE)
    # <opus/opus.h> and <openssl/...> are found from the stage's include folder itself.
    set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${TONVIA_WINDOWS_STAGE}/include)
    set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TONVIA_WINDOWS_STAGE}/include)
endif()

# Windows 10 APIs; Beast's and the VST3 wrapper's units hold more sections than COFF's default.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj")

# The runtime (libstdc++, libgcc, winpthread) goes inside each binary: a plug-in DLL must not
# need DLLs of ours beside it, since the host's folder is where Windows would look for them.
# Release binaries are stripped as they are linked.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
    set(CMAKE_${kind}_LINKER_FLAGS_RELEASE_INIT "-s")
endforeach()

# CMake's Windows-GNU platform file, read after this one, prefers import libraries (zlib's
# libz.dll.a would make the plug-in need zlib1.dll); static archives only.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/mingw-static-libraries.cmake)
