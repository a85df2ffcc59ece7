#include "main/service.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "messages/text_form.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"
#include "pipes/packet.hpp"
#include "renderer/renderer_handle.hpp"
#include "renderer/resource_path.hpp"
#include "runtime/abnormal_stop.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace kiln {

namespace {

// Serves requests until a packet cannot be read or written; returns that error.
// (Awaited operations are named locals: g++ 12 may destroy temporaries of a
// co_await expression twice.)
asio::awaitable<IoError> serve_requests(RendererHandle& renderer) {
  // It does not depend on the request, so it is encoded once.
  const std::vector<std::uint8_t> reply = encode_reply();
  for (;;) {
    log_line("Waiting for a request....");

    auto reading = read_packet(StandardInput::instance());
    Result<ByteBuffer, IoError> body = co_await std::move(reading);
    if (!body) co_return std::move(body).error();

    handle_request(renderer, body.value());

    // The packet operation owns what it writes: a copy of the reply's few bytes.
    auto writing = write_packet(StandardOutput::instance(), reply);
    Result<void, IoError> written = co_await std::move(writing);
    if (!written) co_return std::move(written).error();
  }
}

}  // namespace

asio::awaitable<ServiceOutcome> main_task() {
  std::optional<IoError> ended_by;
  {
    Result<RendererHandle, ServiceError> renderer = start_renderer();
    if (!renderer) co_return Err(std::move(renderer).error());
    auto serving = serve_requests(renderer.value());
    ended_by = co_await std::move(serving);
  }  // the renderer is destroyed here, before the task ends
  co_return Err(ServiceError::io(std::move(*ended_by)));
}

Result<RendererHandle, ServiceError> start_renderer() {
  log_line("Started....");

  Result<ResourcePath, ServiceError> path = resource_path();
  if (!path) return Err(std::move(path).error());
  log_line_with([&path](TextBuffer& line) {
    line << "Resource Path: ";
    append_text(line, path.value());
  });

  Result<RendererHandle, ThumbnailEngineError> renderer =
      RendererHandle::create(std::move(path).value());
  if (!renderer) return Err(ServiceError::thumbnail_engine(std::move(renderer).error()));
  return std::move(renderer).value();
}

void handle_request(RendererHandle& renderer, const ByteBuffer& body) {
  // The request's url is a view into the body, which outlives it.
  Result<Request, DecodeError> request = decode_request(body.span().data(), body.span().size());
  if (!request) stop_abnormally("malformed request: " + to_text(request.error()));
  log_line_with([&request](TextBuffer& line) {
    line << "Handling request: ";
    append_text(line, request.value());
  });
  renderer.on_request();
}

std::vector<std::uint8_t> encode_reply() {
  std::vector<std::uint8_t> body;
  // An empty buffer has room for any message that fits in memory: a failure
  // here would be a bug, which value() reports.
  encode_response(fixed_reply(), body).value();
  return body;
}

ServiceOutcome run_service() {
  std::unique_ptr<Runtime> runtime = Runtime::build();
  auto task = main_task();
  return runtime->block_on(std::move(task));
}

}  // namespace kiln
