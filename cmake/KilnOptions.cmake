# Compiler settings shared by every target of the project.

add_library(kiln_options INTERFACE)
target_compile_options(kiln_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wcast-qual -Wformat=2)
if(KILN_WERROR)
  target_compile_options(kiln_options INTERFACE -Werror)
endif()
# Diagnostics name source files relative to the repository.
target_compile_options(kiln_options INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# Standalone asio; its coroutine support is only detected automatically for
# g++ and for clang with libc++, so state it for clang with libstdc++.
target_compile_definitions(kiln_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# asio takes aligned_alloc for its frames only in a file where libstdc++'s
# settings come before asio's own, so a frame allocated in one file could be
# freed with operator delete in another (valgrind: "Mismatched free() /
# delete"). One choice for every file: operator new and delete.
target_compile_definitions(kiln_options INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)
# g++ 12 at -O3 reports overlapping copies inside libstdc++'s own
# `const char* + std::string` (GCC bug 105329, fixed in g++ 13) wherever a
# literal is put before a string. The warning is that compiler's false
# positive, not a fault of ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kiln_options INTERFACE -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(kiln_options INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
  # What each mutex guards is declared (src/common/thread_annotations.hpp);
  # clang checks it.
  target_compile_options(kiln_options INTERFACE -Wthread-safety)
endif()

if(KILN_SANITIZE)
  target_compile_options(kiln_options INTERFACE -fsanitize=${KILN_SANITIZE} -fno-omit-frame-pointer
                                                -fno-sanitize-recover=all)
  target_link_options(kiln_options INTERFACE -fsanitize=${KILN_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KILN_SANITIZE MATCHES "undefined")
    # clang 14 cannot emit the function check's prologue data for coroutines
    # ("Cannot represent a difference across sections").
    target_compile_options(kiln_options INTERFACE -fno-sanitize=function)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Sanitizer instrumentation makes g++ 12 see uninitialized variables in
    # std::variant where there are none.
    target_compile_options(kiln_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
