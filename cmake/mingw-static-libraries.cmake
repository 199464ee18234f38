# Read right after project() in the Windows cross build (see mingw-w64-x86_64.cmake): from here
# on find_library and pkg-config's imported targets take static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
