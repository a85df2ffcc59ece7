/*
 * Runs the worker from start to end: it finds the resource path, creates the renderer, and serves
 * request packets read from stdin, writing a reply packet to stdout for each, until a read or
 * write fails. Every outcome it returns is an error; a malformed request or a reply that cannot be
 * encoded stops the process instead.
 */
#include "main/main_task.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "main/handle_request.hpp"
#include "messages/text_form.hpp"
#include "pipes/packet.hpp"
#include "renderer/renderer_handle.hpp"
#include "renderer/resource_path.hpp"
#include "runtime/abnormal_stop.hpp"
#include "runtime/log.hpp"

namespace kiln {

namespace {

// Serves requests until a packet cannot be read or written; returns that error.
// (Awaited operations are named locals: g++ 12 may destroy temporaries of a
// co_await expression twice.)
asio::awaitable<IoError> serve_requests(RendererHandle& renderer) {
  for (;;) {
    log_line("Waiting for a request....");

    auto reading = read_packet(StdinReader{});
    Result<ByteBuffer, IoError> body = co_await std::move(reading);
    // A read error, such as the end of input, ends serving and becomes the task's outcome.
    if (!body) co_return std::move(body).error();

    Result<Request, DecodeError> request = decode_request(body->span());
    if (!request) stop_abnormally("malformed request: " + to_text(request.error()));

    const Response reply = handle_request(renderer, std::move(request).value());

    std::vector<std::uint8_t> encoded;
    if (auto encoding = encode_response(reply, encoded); !encoding) {
      stop_abnormally("reply cannot be encoded: " + to_text(encoding.error()));
    }

    auto writing = write_packet(StdoutWriter{}, std::move(encoded));
    Result<void, IoError> written = co_await std::move(writing);
    if (!written) co_return std::move(written).error();
  }
}

}  // namespace

asio::awaitable<ServiceOutcome> main_task() {
  log_line("Started....");

  Result<ResourcePath, ServiceError> path = resource_path();
  if (!path) co_return Err(std::move(path).error());
  log_line_with([&path](TextBuffer& line) {
    line << "Resource Path: ";
    append_text(line, path.value());
  });

  // Kept outside the block so the error outlives the renderer; optional because IoError has no
  // default constructor.
  std::optional<IoError> ended_by;
  {
    Result<RendererHandle, ThumbnailEngineError> renderer =
        RendererHandle::create(std::move(path).value());
    if (!renderer) co_return Err(ServiceError::thumbnail_engine(std::move(renderer).error()));
    auto serving = serve_requests(renderer.value());
    ended_by = co_await std::move(serving);
  }  // the renderer is destroyed here, before the task ends
  // ended_by always holds an error here, because serve_requests only returns through an error.
  co_return Err(ServiceError::io(std::move(*ended_by)));
}

}  // namespace kiln
