# Run by cpack for each generator, before it installs anything.
if(CPACK_GENERATOR STREQUAL "DEB"
   AND NOT CPACK_KILN_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR
    "This build is configured for the prefix ${CPACK_KILN_CONFIGURED_PREFIX}, the Debian "
    "packages install to ${CPACK_PACKAGING_INSTALL_PREFIX}: the client library would look "
    "for its worker in the wrong place. Configure a build with "
    "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} for the packages.")
endif()
