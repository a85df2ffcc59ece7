# Cross-compiles the Windows x64 build with Debian's mingw-w64 toolchain (the
# posix thread model, which C++20's std::thread needs), and runs what it
# builds under Wine:
#   cmake --preset windows   (CMakePresets.json), or by hand:
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KILN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KILN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KILN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KILN_MINGW_TRIPLE}-windres)

# Headers and libraries come from the toolchain's own tree, never from the
# build machine's /usr/include and /usr/lib (glibc's headers do not fit).
set(CMAKE_FIND_ROOT_PATH /usr/${KILN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Libraries cross-built for this target because Debian has no mingw-w64 build
# of them (libprotobuf, by scripts/mingw-protobuf.sh) are found under this
# prefix too.
set(KILN_MINGW_DEPS "" CACHE PATH "Prefix of libraries cross-built for mingw-w64 (scripts/mingw-protobuf.sh)")
if(KILN_MINGW_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KILN_MINGW_DEPS})
endif()

# ctest (and test discovery) run the Windows executables through Wine, by a
# script that runs a program again only when Wine's own loader assertion
# ended it (see the script).
find_program(KILN_WINE NAMES wine wine64 NO_CMAKE_FIND_ROOT_PATH)
if(KILN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh ${KILN_WINE})
endif()
