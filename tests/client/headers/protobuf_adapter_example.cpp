// The example of pictor_kiln/protobuf_adapter.hpp, as written there, with
// classes generated from the schema under the package pictor_kiln.generated.
#include "pictor_kiln/client.hpp"
#include "pictor_kiln/protobuf_adapter.hpp"
#include "pictor_kiln_generated.pb.h"

void protobuf_adapter_example(pictor_kiln::Worker& worker) {
  pictor_kiln::generated::Request held;
  held.set_url("file:///photos/cat.jpg");
  auto reply = worker.send(pictor_kiln::request_from_protobuf(held));
  pictor_kiln::generated::Response out;
  if (reply) pictor_kiln::to_protobuf(reply.value(), out);
  const pictor_kiln::Response back = pictor_kiln::response_from_protobuf(out);
  pictor_kiln::generated::Request again;
  pictor_kiln::to_protobuf(pictor_kiln::request_from_protobuf(held), again);
}
