// Speed of the wire messages: decoding a typical request (against libprotobuf
// on the same bytes), its text form, the text form of a request with a 1 MiB
// url as the log line streams it (plain, all escapes, mixed), encoding the
// reply; and the parent's side: encoding the typical request, decoding the
// worker's reply and a reply with every field set.
//
// The decoders are compared in two pairs that end with the same kind of
// result. Owned, made afresh for every body: ours with the url copied out of
// the body, against a new libprotobuf message (on the heap, and on an arena).
// Nothing allocated per body: ours as the worker uses it (the url a view into
// the body), against one libprotobuf message reused, whose url string and
// Effect messages are reused from body to body. Both check that the url is
// UTF-8. Ours counts effects where libprotobuf makes an (empty) Effect
// message for each: that is each one's own way of holding them.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "messages/text_form.hpp"
#include "pictor_kiln.pb.h"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"

namespace {

// An 80-character url and a transformation with three effects, serialized by
// libprotobuf as a parent would.
std::string typical_body() {
  pictor_kiln::proto::Request request;
  request.set_url(
      "file:///home/user/Pictures/holidays/2023-summer/IMG_20230715_183042_panorama.jpg");
  pictor_kiln::proto::Transformation& t = *request.mutable_transformation();
  for (int i = 0; i < 3; ++i) t.add_effects();
  t.set_position(0.5f);
  t.set_rotation(90.0f);
  t.set_insets_top(12.0f);
  t.set_insets_left(4.5f);
  t.set_insets_right(4.5f);
  t.set_insets_bottom(12.0f);
  t.set_flip_mode(1);
  return request.SerializeAsString();
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Nothing allocated: the url is a view into the body, as the worker uses it.
void BM_DecodeTypicalRequest(benchmark::State& state) {
  const std::string body = typical_body();
  for (auto _ : state) {
    auto request = kiln::decode_request(as_bytes(body).data(), body.size());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTypicalRequest);

// The request as a value of its own: the url copied out of the body.
struct OwnedRequest {
  std::string url;
  std::optional<kiln::Transformation> transformation;
};

void BM_DecodeTypicalRequestOwned(benchmark::State& state) {
  const std::string body = typical_body();
  for (auto _ : state) {
    auto request = kiln::decode_request(as_bytes(body).data(), body.size());
    OwnedRequest owned{std::string(request->url), request->transformation};
    benchmark::DoNotOptimize(owned);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTypicalRequestOwned);

// A new message per body, on the heap: url and Effect messages allocated.
void BM_DecodeTypicalRequestLibprotobuf(benchmark::State& state) {
  const std::string body = typical_body();
  for (auto _ : state) {
    pictor_kiln::proto::Request request;
    benchmark::DoNotOptimize(request.ParseFromString(body));
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTypicalRequestLibprotobuf);

// A new message per body on an arena that is reset after each: its
// allocations are pointer bumps in a block that is kept, so no malloc.
void BM_DecodeTypicalRequestLibprotobufArena(benchmark::State& state) {
  const std::string body = typical_body();
  alignas(std::max_align_t) std::array<char, 16 * 1024> block{};
  google::protobuf::ArenaOptions options;
  options.initial_block = block.data();
  options.initial_block_size = block.size();
  google::protobuf::Arena arena(options);
  for (auto _ : state) {
    auto* request = google::protobuf::Arena::CreateMessage<pictor_kiln::proto::Request>(&arena);
    benchmark::DoNotOptimize(request->ParseFromString(body));
    benchmark::DoNotOptimize(request);
    arena.Reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTypicalRequestLibprotobufArena);

// libprotobuf's best case: one message reused for every body, so after the
// first nothing is allocated.
void BM_DecodeTypicalRequestLibprotobufReused(benchmark::State& state) {
  const std::string body = typical_body();
  pictor_kiln::proto::Request request;
  for (auto _ : state) {
    benchmark::DoNotOptimize(request.ParseFromString(body));
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTypicalRequestLibprotobufReused);

void BM_TextTypicalRequest(benchmark::State& state) {
  const std::string body = typical_body();
  const kiln::Request request = *kiln::decode_request(as_bytes(body).data(), body.size());
  kiln::TextBuffer out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    kiln::append_text(out, request);
    bytes += out.view().size();
    benchmark::DoNotOptimize(out.view().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TextTypicalRequest);

// As the log line writes it: through a buffer that drains in 64 KiB pieces.
// The figure is bytes of text form written (output, not url bytes), so urls
// whose characters expand into escapes are compared on what reaches the log.
void text_of_long_url(benchmark::State& state, const std::string& url) {
  kiln::Request request;
  request.url = url;  // a view, as into a body; `url` outlives the request
  request.transformation.emplace();
  std::size_t written = 0;
  kiln::TextBuffer out(
      [](void* context, std::string_view text) {
        *static_cast<std::size_t*>(context) += text.size();
        benchmark::DoNotOptimize(text.data());
      },
      &written, 64 * 1024);
  for (auto _ : state) {
    kiln::append_text(out, request);
    out.drain();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
}

// As many whole copies of `piece` as fit in 1 MiB (a url is valid UTF-8).
std::string one_mib_of(std::string_view piece) {
  constexpr std::size_t kSize = std::size_t{1} << 20;
  std::string url;
  url.reserve(kSize);
  while (url.size() + piece.size() <= kSize) url += piece;
  return url;
}

// Plain ASCII, copied as it is.
void BM_TextLongUrlRequest(benchmark::State& state) {
  std::string url(std::size_t{1} << 20, 'a');
  for (std::size_t i = 0; i < url.size(); i += 61) url[i] = '/';
  text_of_long_url(state, url);
}
BENCHMARK(BM_TextLongUrlRequest);

// Every byte a control character: each becomes the five bytes \u{1}.
void BM_TextLongUrlOfControlsRequest(benchmark::State& state) {
  text_of_long_url(state, std::string(std::size_t{1} << 20, '\x01'));
}
BENCHMARK(BM_TextLongUrlOfControlsRequest);

// A realistic mix: %-escapes (copied), quotes and a tab (escaped), printable
// Latin, Cyrillic and CJK letters (each decoded and looked up, then copied).
void BM_TextLongUrlOfMixedTextRequest(benchmark::State& state) {
  text_of_long_url(state,
                   one_mib_of("/Fotos/Urlaub%202023/Caf\xC3\xA9%20\"Sch\xC3\xB6ne Aussicht\"/"
                              "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE_\xE5\x86\x99\xE7\x9C\x9F"
                              "\t2023-07-15%2018%3A30.jpg"));
}
BENCHMARK(BM_TextLongUrlOfMixedTextRequest);

// Decomposed text: every letter followed by a combining mark, each mark
// written as an escape.
void BM_TextLongUrlOfCombiningMarksRequest(benchmark::State& state) {
  text_of_long_url(state, one_mib_of("a\xCC\x81"
                                     "e\xCC\x88"
                                     "o\xCC\x82"
                                     "u\xCC\x8A"));
}
BENCHMARK(BM_TextLongUrlOfCombiningMarksRequest);

void BM_EncodeReply(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    auto result = kiln::encode_response(kiln::fixed_reply(), out);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeReply);

// The parent's side: the typical request encoded as the pool encodes each.
void BM_EncodeTypicalRequest(benchmark::State& state) {
  pictor_kiln::Request request;
  request.url = "file:///home/user/Pictures/holidays/2023-summer/IMG_20230715_183042_panorama.jpg";
  request.transformation = pictor_kiln::Transformation{
      std::vector<pictor_kiln::Effect>(3), 0.5f, 90.0f, 12.0f, 4.5f, 4.5f, 12.0f, 1};
  for (auto _ : state) {
    std::string body = kiln::encode_request(request);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_EncodeTypicalRequest);

// A reply with every field of the deepest message set.
pictor_kiln::Response full_reply() {
  pictor_kiln::ItemProperties p;
  p.field_1 = "first bytes";
  p.field_2 = 640;
  p.field_3 = 480;
  p.field_4 = 1.5f;
  p.field_5 = -2.25f;
  p.field_6 = 0xFFFF'FFFFu;
  p.field_7 = "seventh";
  p.field_8 = "eighth bytes, a little longer";
  p.field_9 = "ninth";
  p.field_10 = 1e16f;
  p.field_11 = -1;
  p.field_12 = true;
  pictor_kiln::ReportItem item;
  item.payload = "item payload";
  item.state = pictor_kiln::ItemData{p, pictor_kiln::ItemNote{"note"}};
  pictor_kiln::Report report;
  report.item = item;
  report.payload = "report payload";
  return pictor_kiln::Response{report};
}

void BM_EncodeFullReply(benchmark::State& state) {
  const pictor_kiln::Response reply = full_reply();
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    auto result = kiln::encode_response(reply, out);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeFullReply);

// The parent's side: each reply decoded, the worker's fixed one and a full one.
void decode_reply(benchmark::State& state, const pictor_kiln::Response& reply) {
  std::vector<std::uint8_t> encoded;
  kiln::encode_response(reply, encoded).value();
  const std::string body(encoded.begin(), encoded.end());
  for (auto _ : state) {
    auto decoded = kiln::decode_response(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_DecodeFixedReply(benchmark::State& state) {
  decode_reply(state, kiln::fixed_reply());
}
BENCHMARK(BM_DecodeFixedReply);
void BM_DecodeFullReply(benchmark::State& state) {
  decode_reply(state, full_reply());
}
BENCHMARK(BM_DecodeFullReply);

}  // namespace

BENCHMARK_MAIN();
