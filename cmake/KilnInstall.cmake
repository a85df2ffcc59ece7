# What `cmake --install` lays out:
#   lib/pictor-kiln/         the worker, libqvAPI.so and the GLSL entry, which
#                            must stay together (the worker finds the others
#                            beside itself)
#   bin/kiln-send            finds that worker by default
#   lib/, include/           the client library and its public headers
#   lib/cmake/pictor_kiln/   the CMake package: pictor_kiln::client and the optional
#                            pictor_kiln::protobuf_adapter
#   lib/pkgconfig/           pictor-kiln-client.pc
#   share/pictor-kiln/       the message schema, pictor_kiln.proto
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS pictor-kiln qvAPI
  RUNTIME DESTINATION ${KILN_INSTALL_WORKER_DIR}
  LIBRARY DESTINATION ${KILN_INSTALL_WORKER_DIR})
install(DIRECTORY ${KILN_BIN_DIR}/GLSL DESTINATION ${KILN_INSTALL_WORKER_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/proto/pictor_kiln.proto
  DESTINATION ${CMAKE_INSTALL_DATADIR}/pictor-kiln)

if(NOT KILN_CLIENT)
  return()
endif()

install(TARGETS kiln-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The adapter to generated classes is a header of templates: it links nothing.
install(TARGETS kiln_client kiln_protobuf_adapter EXPORT pictor_kilnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/client/include/pictor_kiln
                  ${PROJECT_SOURCE_DIR}/client/protobuf_adapter/include/pictor_kiln
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KILN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pictor_kiln)
install(EXPORT pictor_kilnTargets NAMESPACE pictor_kiln:: DESTINATION ${KILN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/pictor_kilnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pictor_kilnConfig.cmake
  INSTALL_DESTINATION ${KILN_CMAKE_DIR}
  PATH_VARS KILN_INSTALL_WORKER_DIR)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pictor_kilnConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pictor_kilnConfig.cmake
              ${PROJECT_BINARY_DIR}/pictor_kilnConfigVersion.cmake
  DESTINATION ${KILN_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so the tree can move.
set(KILN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KILN_PC_TO_PREFIX /prefix/${KILN_PC_DIR} /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/pictor-kiln-client.pc.in
  ${PROJECT_BINARY_DIR}/pictor-kiln-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pictor-kiln-client.pc DESTINATION ${KILN_PC_DIR})
