# Settings of the Windows x64 build, cross-compiled with mingw-w64 (see
# cmake/mingw-w64-x86_64.cmake) or built natively with MinGW.

# The benchmark and fuzzing libraries exist for the build machine only.
foreach(option KILN_BENCH KILN_FUZZ)
  if(${option})
    message(STATUS "${option} is not available for Windows; building without it")
    set(${option} OFF)
  endif()
endforeach()

# The client's tests need libprotobuf built for Windows, which Debian does not
# ship: scripts/mingw-protobuf.sh builds it into a prefix that KILN_MINGW_DEPS
# names (see cmake/mingw-w64-x86_64.cmake).
if(KILN_CLIENT AND KILN_TESTS)
  find_package(Protobuf CONFIG QUIET)
  if(NOT Protobuf_FOUND)
    message(FATAL_ERROR
      "The client's tests need libprotobuf built for Windows, and none was found"
      " (KILN_MINGW_DEPS is \"${KILN_MINGW_DEPS}\"). Build it with"
      " scripts/mingw-protobuf.sh <prefix> and configure with -DKILN_MINGW_DEPS=<prefix>,"
      " or build without the tests: -DKILN_TESTS=OFF.")
  endif()
endif()

# Windows 10 is the oldest system the worker runs on.
target_compile_definitions(kiln_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# libgcc, libstdc++ and winpthread are linked in, so the worker needs nothing
# beside itself but the system's DLLs and qvAPI.dll.
target_link_options(kiln_options INTERFACE -static)
# asio's Windows backend (the I/O completion port) lives beside Winsock.
target_link_libraries(kiln_options INTERFACE ws2_32 mswsock)

# Standalone asio is a header-only library, taken from the build machine's
# headers. Only asio itself is made visible: the rest of that include folder
# belongs to glibc and must not shadow the toolchain's headers.
set(KILN_ASIO_INCLUDE_DIR "/usr/include" CACHE PATH "Folder holding asio.hpp and asio/")
if(NOT EXISTS ${KILN_ASIO_INCLUDE_DIR}/asio.hpp)
  message(FATAL_ERROR "asio not found in ${KILN_ASIO_INCLUDE_DIR} (Debian: libasio-dev)")
endif()
set(KILN_ASIO_ONLY_DIR ${CMAKE_BINARY_DIR}/asio-include)
file(MAKE_DIRECTORY ${KILN_ASIO_ONLY_DIR})
foreach(entry asio asio.hpp)
  file(CREATE_LINK ${KILN_ASIO_INCLUDE_DIR}/${entry} ${KILN_ASIO_ONLY_DIR}/${entry} SYMBOLIC)
endforeach()
target_include_directories(kiln_options SYSTEM INTERFACE ${KILN_ASIO_ONLY_DIR})
