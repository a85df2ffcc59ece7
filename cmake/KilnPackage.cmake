# `cpack -G DEB` in the build tree: one Debian package with everything
# `cmake --install` lays out, under /usr.
set(CPACK_PACKAGE_NAME pictor-kiln)
set(CPACK_PACKAGE_VENDOR "pictor-kiln")
set(CPACK_PACKAGE_CONTACT "pictor-kiln developers <dev@pictor-kiln.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Thumbnail rendering worker process and its client library")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The programs go out without their debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies from the shared libraries the programs load (dpkg-shlibdeps);
# libqvAPI.so is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/${KILN_INSTALL_WORKER_DIR})
include(CPack)
