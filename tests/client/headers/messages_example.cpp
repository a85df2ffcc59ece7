// The example of pictor_kiln/messages.hpp, as written there.
#include <string>
#include <variant>

#include "pictor_kiln/messages.hpp"

namespace {
void use(const std::string&) {}
}  // namespace

void messages_example(const pictor_kiln::Response& response) {
  pictor_kiln::Request request;
  request.url = "file:///photos/cat.jpg";
  request.transformation.emplace().rotation = 90;
  std::string body = pictor_kiln::encode_request(request);

  // A Response from Worker::send() or Ticket::get():
  if (const auto* report = std::get_if<pictor_kiln::Report>(&response.content)) {
    use(report->payload);
  }
}
