# kiln_reference_proto(): the classes libprotobuf generates from
# proto/pictor_kiln.proto, as the library target `kiln_reference_proto`.
#
# Tests and benchmarks hold the hand-written request decoder and response
# encoder against them; the worker itself never links them. Callable from any
# folder, any number of times: the target is made once.
function(kiln_reference_proto)
  if(TARGET kiln_reference_proto)
    return()
  endif()
  find_package(Protobuf REQUIRED)
  # Visible to every folder that links the target, not only this one.
  set_target_properties(protobuf::libprotobuf PROPERTIES IMPORTED_GLOBAL TRUE)

  set(out_dir ${PROJECT_BINARY_DIR}/reference_proto)
  file(MAKE_DIRECTORY ${out_dir})
  add_library(kiln_reference_proto STATIC ${PROJECT_SOURCE_DIR}/proto/pictor_kiln.proto)
  # APPEND_PATH: the schema's own folder is the import root, so the generated
  # files land directly in out_dir.
  protobuf_generate(TARGET kiln_reference_proto LANGUAGE cpp APPEND_PATH
                    PROTOC_OUT_DIR ${out_dir})
  # Generated code is not held to the project's warning flags.
  target_include_directories(kiln_reference_proto SYSTEM PUBLIC ${out_dir})
  target_link_libraries(kiln_reference_proto PUBLIC protobuf::libprotobuf)
endfunction()
