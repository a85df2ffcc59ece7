// The example of pictor_kiln/protobuf_adapter.hpp, as written there, with
// classes generated from the published schema.
#include "pictor_kiln.pb.h"
#include "pictor_kiln/worker.hpp"
#include "pictor_kiln/protobuf_adapter.hpp"

void protobuf_adapter_example(pictor_kiln::Worker& worker) {
  pictor_kiln::proto::Request held;
  held.set_url("file:///photos/cat.jpg");
  auto reply = worker.send(pictor_kiln::request_from_protobuf(held));
  pictor_kiln::proto::Response out;
  if (reply) pictor_kiln::to_protobuf(reply.value(), out);
  const pictor_kiln::Response back = pictor_kiln::response_from_protobuf(out);
  pictor_kiln::proto::Request again;
  pictor_kiln::to_protobuf(pictor_kiln::request_from_protobuf(held), again);
}
