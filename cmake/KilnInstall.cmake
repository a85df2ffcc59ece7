# What `cmake --install` lays out, in components, one per Debian package:
# runtime (pictor-kiln)
#   lib/pictor-kiln/         the worker, libqvAPI.so and the GLSL entry, which
#                            must stay together (the worker finds the others
#                            beside itself)
#   bin/kiln-send            finds that worker by default; its manual page
#                            in share/man/man1/
#   share/pictor-kiln/       the message schema, pictor_kiln.proto, for
#                            parents in any language
# library (libpictor-kiln-client0; not on Windows)
#   <libdir>/libpictor-kiln-client.so.0*  the client as a shared library,
#                            in a package named after its SONAME
# development (libpictor-kiln-dev)
#   <libdir>/, include/      the static client library, the shared one's
#                            .so link, and the public headers
#   <libdir>/cmake/pictor_kiln/  the CMake package: pictor_kiln::client (the
#                            shared library; the static one on Windows),
#                            pictor_kiln::client_static, the imported
#                            executable pictor_kiln::worker and, where it is
#                            built, pictor_kiln::protobuf_adapter
#   <libdir>/pkgconfig/      pictor-kiln-client.pc (shared) and
#                            pictor-kiln-client-static.pc
# Each has share/doc/<package>/ with its copyright (MIT) and changelog.gz.
# <libdir> is lib/, or the multiarch lib/x86_64-linux-gnu/ when the build is
# configured for the prefix /usr on Debian (GNUInstallDirs), as the packages are.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KILN_RUNTIME runtime)
set(KILN_LIBRARY library)
set(KILN_DEVELOPMENT development)
set(KILN_RUNTIME_PACKAGE pictor-kiln)
set(KILN_LIBRARY_PACKAGE libpictor-kiln-client${PROJECT_VERSION_MAJOR})
set(KILN_DEVELOPMENT_PACKAGE libpictor-kiln-dev)

# The worker is exported with the client, as pictor_kiln::worker.
set_target_properties(pictor-kiln PROPERTIES EXPORT_NAME worker)
set(KILN_EXPORT_WORKER "")
if(KILN_CLIENT)
  set(KILN_EXPORT_WORKER EXPORT pictor_kilnTargets)
endif()
install(TARGETS pictor-kiln ${KILN_EXPORT_WORKER}
  RUNTIME DESTINATION ${KILN_INSTALL_WORKER_DIR} COMPONENT ${KILN_RUNTIME})
install(TARGETS qvAPI
  RUNTIME DESTINATION ${KILN_INSTALL_WORKER_DIR} COMPONENT ${KILN_RUNTIME}
  LIBRARY DESTINATION ${KILN_INSTALL_WORKER_DIR} COMPONENT ${KILN_RUNTIME})
install(DIRECTORY ${KILN_BIN_DIR}/GLSL DESTINATION ${KILN_INSTALL_WORKER_DIR}
  COMPONENT ${KILN_RUNTIME})
install(FILES ${PROJECT_SOURCE_DIR}/proto/pictor_kiln.proto
  DESTINATION ${CMAKE_INSTALL_DATADIR}/pictor-kiln COMPONENT ${KILN_RUNTIME})

# Each package's copyright and changelog, in the folder Debian gives it. The
# packages are native (this project packages itself), so the changelog is
# changelog.gz; it is compressed without a time stamp, so that a rebuild gives
# the same bytes.
function(kiln_install_package_docs component package)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/install/copyright DESTINATION ${doc_dir}
    COMPONENT ${component})
  find_program(KILN_GZIP gzip)
  if(WIN32 OR NOT KILN_GZIP)
    return()
  endif()
  set(KILN_DEB_PACKAGE ${package})
  set(changelog ${PROJECT_BINARY_DIR}/debian/${package}/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/changelog.in ${changelog} @ONLY)
  execute_process(COMMAND ${KILN_GZIP} -9 -n -c ${changelog} OUTPUT_FILE ${changelog}.gz
    COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${changelog}.gz DESTINATION ${doc_dir} COMPONENT ${component})
endfunction()

kiln_install_package_docs(${KILN_RUNTIME} ${KILN_RUNTIME_PACKAGE})
if(NOT KILN_CLIENT)
  return()
endif()
kiln_install_package_docs(${KILN_DEVELOPMENT} ${KILN_DEVELOPMENT_PACKAGE})
if(TARGET kiln_client_shared)
  kiln_install_package_docs(${KILN_LIBRARY} ${KILN_LIBRARY_PACKAGE})
endif()

install(TARGETS kiln-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${KILN_RUNTIME})
# Its manual page is made from its --help, so the two cannot differ.
find_program(KILN_HELP2MAN help2man)
if(KILN_HELP2MAN AND KILN_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(manual ${PROJECT_BINARY_DIR}/man/kiln-send.1)
  set(examples ${PROJECT_BINARY_DIR}/man/kiln-send-examples.h2m)
  add_custom_command(OUTPUT ${manual}.gz
    COMMAND ${CMAKE_COMMAND} -DKILN_SEND=$<TARGET_FILE:kiln-send> -DOUTPUT=${examples}
            -P ${PROJECT_SOURCE_DIR}/cmake/kiln_send_examples.cmake
    COMMAND ${KILN_HELP2MAN} --no-info --name "send requests to pictor-kiln workers"
            --include ${examples} --output ${manual} $<TARGET_FILE:kiln-send>
    COMMAND ${KILN_GZIP} -9 -n -f ${manual}
    DEPENDS kiln-send ${PROJECT_SOURCE_DIR}/cmake/kiln_send_examples.cmake
    COMMENT "Making kiln-send's manual page from its --help"
    VERBATIM)
  add_custom_target(kiln_send_manual ALL DEPENDS ${manual}.gz)
  install(FILES ${manual}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${KILN_RUNTIME})
endif()

# The client library, static and shared: it links no libprotobuf. The
# shared one's .so link is for building against it, so it goes with the
# headers.
if(TARGET kiln_client_shared)
  install(TARGETS kiln_client_shared EXPORT pictor_kilnTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${KILN_LIBRARY}
      NAMELINK_COMPONENT ${KILN_DEVELOPMENT}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
set(KILN_CLIENT_LIBRARIES kiln_client)
set(KILN_CLIENT_HEADERS ${PROJECT_SOURCE_DIR}/client/include/pictor_kiln)
# The adapter to a caller's own generated classes is a header of templates:
# it links nothing, and whoever uses it brings libprotobuf.
if(TARGET kiln_protobuf_adapter)
  list(APPEND KILN_CLIENT_LIBRARIES kiln_protobuf_adapter)
  list(APPEND KILN_CLIENT_HEADERS ${PROJECT_SOURCE_DIR}/client/protobuf_adapter/include/pictor_kiln)
endif()
install(TARGETS ${KILN_CLIENT_LIBRARIES} EXPORT pictor_kilnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${KILN_DEVELOPMENT}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${KILN_CLIENT_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${KILN_DEVELOPMENT})
# The protocol library's headers that the public ones include.
install(FILES ${KILN_PROTOCOL_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pictor_kiln/protocol COMPONENT ${KILN_DEVELOPMENT})

set(KILN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pictor_kiln)
install(EXPORT pictor_kilnTargets NAMESPACE pictor_kiln:: DESTINATION ${KILN_CMAKE_DIR}
  COMPONENT ${KILN_DEVELOPMENT})
set(KILN_WORKER_FILE_NAME pictor-kiln${CMAKE_EXECUTABLE_SUFFIX})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/pictor_kilnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pictor_kilnConfig.cmake
  INSTALL_DESTINATION ${KILN_CMAKE_DIR}
  PATH_VARS KILN_INSTALL_WORKER_DIR)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pictor_kilnConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pictor_kilnConfig.cmake
              ${PROJECT_BINARY_DIR}/pictor_kilnConfigVersion.cmake
  DESTINATION ${KILN_CMAKE_DIR} COMPONENT ${KILN_DEVELOPMENT})

# The .pc files name the prefix they are installed to, known only at install
# time (`--prefix`, or /usr in the packages): plain paths, which pkg-config
# leaves out when they are the system's own, such as -I/usr/include.
# pictor-kiln-client is the shared library where there is one, and
# pictor-kiln-client-static the static one: two names, as the static archive
# has a name of its own (libkiln_client.a) that -l finds whatever else is there.
set(KILN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(KILN_PC_PREFIX "@KILN_PC_PREFIX@")
# kiln_install_pc(<module> <description> <library> [<more -l flags>]):
# <module>.pc, linking -l<library>.
function(kiln_install_pc KILN_PC_NAME KILN_PC_DESCRIPTION KILN_PC_LIBRARY)
  set(KILN_PC_EXTRA_LIBS "${ARGN}")
  set(template ${PROJECT_BINARY_DIR}/pkgconfig/${KILN_PC_NAME}.pc.in)
  set(installed ${PROJECT_BINARY_DIR}/pkgconfig/installed/${KILN_PC_NAME}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/pictor-kiln-client.pc.in ${template} @ONLY)
  install(CODE "
    string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" KILN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${template}\" \"${installed}\" @ONLY)
    file(INSTALL \"${installed}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KILN_PC_DIR}\")"
    COMPONENT ${KILN_DEVELOPMENT})
endfunction()
set(KILN_PC_SHARED_LIBRARY kiln_client)
if(TARGET kiln_client_shared)
  set(KILN_PC_SHARED_LIBRARY pictor-kiln-client)
endif()
# The static library's users link what the launcher needs (libseccomp).
set(KILN_CLIENT_STATIC_EXTRA_LIBS "")
if(NOT WIN32)
  set(KILN_CLIENT_STATIC_EXTRA_LIBS " -lseccomp")
endif()
kiln_install_pc(pictor-kiln-client
  "Starts pictor-kiln thumbnail workers and exchanges requests with them" ${KILN_PC_SHARED_LIBRARY})
kiln_install_pc(pictor-kiln-client-static
  "Starts pictor-kiln thumbnail workers and exchanges requests with them (static library)"
  kiln_client ${KILN_CLIENT_STATIC_EXTRA_LIBS})
