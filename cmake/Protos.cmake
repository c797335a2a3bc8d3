# Generates C++ messages and gRPC services for every .proto under proto/ with
# proto/ as the import root, so descriptors carry the wire contract's file
# names ("Shared.proto", "backupitemaction/v2/BackupItemAction.proto", ...).
# grpc/reflection/v1 and grpc/health/v1 come from Debian's grpc-proto.
set(ORVANTA_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${ORVANTA_GEN_DIR})
set(GRPC_PROTO_ROOT /usr/share/grpc-proto)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(PROTOC protoc REQUIRED)

file(GLOB_RECURSE own_protos CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/proto ${CMAKE_SOURCE_DIR}/proto/*.proto)
set(proto_srcs "")
function(_orvanta_proto root rel)
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  set(outs ${ORVANTA_GEN_DIR}/${base}.pb.cc ${ORVANTA_GEN_DIR}/${base}.pb.h
           ${ORVANTA_GEN_DIR}/${base}.grpc.pb.cc ${ORVANTA_GEN_DIR}/${base}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${PROTOC} -I${CMAKE_SOURCE_DIR}/proto -I${GRPC_PROTO_ROOT} -I/usr/include
            --cpp_out=${ORVANTA_GEN_DIR} --grpc_out=${ORVANTA_GEN_DIR}
            --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${root}/${rel}
    DEPENDS ${root}/${rel}
    COMMENT "protoc ${rel}")
  set(proto_srcs ${proto_srcs} ${ORVANTA_GEN_DIR}/${base}.pb.cc ${ORVANTA_GEN_DIR}/${base}.grpc.pb.cc PARENT_SCOPE)
endfunction()
foreach(p ${own_protos})
  _orvanta_proto(${CMAKE_SOURCE_DIR}/proto ${p})
endforeach()
_orvanta_proto(${GRPC_PROTO_ROOT} grpc/reflection/v1/reflection.proto)
_orvanta_proto(${GRPC_PROTO_ROOT} grpc/health/v1/health.proto)

add_library(orvanta_proto STATIC ${proto_srcs})
target_include_directories(orvanta_proto PUBLIC ${ORVANTA_GEN_DIR})
target_link_libraries(orvanta_proto PUBLIC third_party_grpc)
