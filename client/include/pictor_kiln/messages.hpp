// The messages a parent exchanges with a pictor-kiln worker, as plain values.
//
// They mirror share/pictor-kiln/pictor_kiln.proto field for field (their
// definitions are in pictor_kiln/protocol/messages.hpp, which the worker
// shares): a message field is a std::optional (present or not, as on the
// wire), a oneof is a std::variant whose std::monostate alternative means
// "none set", `bytes` and `string` are std::string. The library encodes and
// decodes them itself, so neither this header nor the library needs
// libprotobuf.
//
//   pictor_kiln::Request request;
//   request.url = "file:///photos/cat.jpg";
//   request.transformation.emplace().rotation = 90;
//   std::string body = pictor_kiln::encode_request(request);
//
//   // A Response from Worker::send() or Ticket::get():
//   if (const auto* report = std::get_if<pictor_kiln::Report>(&response.content)) {
//     use(report->payload);
//   }
//
// Equality is field by field, so a NaN float never equals itself.
#pragma once

#include <string>

#include "pictor_kiln/export.hpp"
#include "pictor_kiln/protocol/messages.hpp"

namespace pictor_kiln {

// The body of one request packet: the request in the protobuf wire format,
// byte for byte what libprotobuf writes for the same message.
PICTOR_KILN_API std::string encode_request(const Request& request);

}  // namespace pictor_kiln
