/*
 * Converts JSON to a Request and a Response to JSON by way of the generated protobuf classes:
 * parsed JSON fills a generated Request that is then copied out, and a Response is copied into a
 * generated message that is then printed.
 */
#include "json_form.hpp"

#include <google/protobuf/util/json_util.h>

#include "pictor_kiln/protobuf_adapter.hpp"
#include "pictor_kiln_generated.pb.h"

namespace pictor_kiln {

Result<Request, std::string> request_from_json(std::string_view json) {
  generated::Request request;
  google::protobuf::util::JsonParseOptions options;
  // A misspelled or extra field fails the parse with an error instead of being dropped.
  options.ignore_unknown_fields = false;
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &request, options);
  if (!status.ok()) return Err{std::string(status.message())};
  return request_from_protobuf(request);
}

std::string response_to_json(const Response& response) {
  generated::Response message;
  to_protobuf(response, message);
  google::protobuf::util::JsonPrintOptions options;
  // Fields left at their default value, such as zero or empty, are still printed.
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string json;
  // Printing a message of a compiled-in type does not fail.
  (void)google::protobuf::util::MessageToJsonString(message, &json, options);
  return json;
}

}  // namespace pictor_kiln
