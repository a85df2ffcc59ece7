# GoogleTest for the test suite: the installed package for native builds;
# for a cross build, its sources (Debian's googletest package ships them in
# /usr/src/googletest), built with the cross toolchain.
if(CMAKE_CROSSCOMPILING)
  set(KILN_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${KILN_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${KILN_GTEST_SOURCE_DIR} "
                        "(Debian: googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KILN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
