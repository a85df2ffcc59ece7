# `cpack -G DEB` in a build tree configured with -DCMAKE_INSTALL_PREFIX=/usr:
# Debian packages, one per install component (see KilnInstall.cmake).
#   pictor-kiln             the worker with its rendering library and GLSL,
#                           kiln-send, the message schema
#   libpictor-kiln-client0  the client's shared library, named after its
#                           SONAME as Debian's policy has it; needs the worker
#                           of its own version
#   libpictor-kiln-dev      the client's headers, static library, the shared
#                           one's .so link, CMake package and pkg-config files
set(CPACK_PACKAGE_NAME pictor-kiln)
set(CPACK_PACKAGE_VENDOR "pictor-kiln")
set(CPACK_PACKAGE_CONTACT "pictor-kiln developers <dev@pictor-kiln.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The programs go out without their debug information.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KILN_RUNTIME})
if(KILN_CLIENT)
  list(APPEND CPACK_COMPONENTS_ALL ${KILN_DEVELOPMENT})
endif()
if(TARGET kiln_client_shared)
  list(APPEND CPACK_COMPONENTS_ALL ${KILN_LIBRARY})
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KILN_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Thumbnail rendering worker process
The pictor-kiln worker renders thumbnails for a parent process, which sends
it requests on its standard input and reads one reply per request from its
standard output.
.
This package holds the worker with its rendering library, and kiln-send,
which sends requests written in JSON to a pool of workers.")
# Dependencies from the shared libraries the programs load (dpkg-shlibdeps);
# libqvAPI.so is the package's own.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KILN_BIN_DIR})

# The client library's two packages share their synopsis and first paragraph.
set(client_library_description "Client library for pictor-kiln thumbnail workers
A C++ library for parent processes that keeps a pool of pictor-kiln workers
busy: each request has its own deadline and can be cancelled, and a worker
that dies or hangs is replaced.
.")

if(TARGET kiln_client_shared)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${KILN_LIBRARY_PACKAGE})
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "${client_library_description}
This package holds the shared library.")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
  # The library starts the worker of its own version, from that package.
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${KILN_RUNTIME_PACKAGE} (= ${CPACK_PACKAGE_VERSION})")
  # Its control files. shlibs: a program's package built against this version
  # needs this one or a later one of the same minor version, the interface
  # being allowed to change between minor versions before 1.0 (as the CMake
  # package's version check has it). triggers: dpkg updates the loader's cache
  # once the library is unpacked (CPack's postinst and postrm run ldconfig as
  # well, which lintian only warns of, as it does for pictor-kiln's).
  set(library_control ${PROJECT_BINARY_DIR}/debian/${KILN_LIBRARY_PACKAGE})
  math(EXPR next_minor "${PROJECT_VERSION_MINOR} + 1")
  file(WRITE ${library_control}/shlibs
    "libpictor-kiln-client ${PROJECT_VERSION_MAJOR} ${KILN_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION}), "
    "${KILN_LIBRARY_PACKAGE} (<< ${PROJECT_VERSION_MAJOR}.${next_minor}~)\n")
  file(WRITE ${library_control}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${library_control}/shlibs ${library_control}/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${KILN_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${client_library_description}
This package holds the headers, the static library, the link to the shared
one, the CMake package and the pkg-config files.")
# The static library starts the worker of its own version, from that package;
# the .so link leads to the shared library of the same version.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KILN_RUNTIME_PACKAGE} (= ${CPACK_PACKAGE_VERSION})")
if(TARGET kiln_client_shared)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    ", ${KILN_LIBRARY_PACKAGE} (= ${CPACK_PACKAGE_VERSION})")
endif()
# The static library's users link libseccomp too (confined workers' filter).
string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", libseccomp-dev")

# The client library carries the worker's installed path, so a package is
# only right when the build was configured for the prefix it installs to.
set(CPACK_KILN_CONFIGURED_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/install/KilnCPackChecks.cmake)
include(CPack)
