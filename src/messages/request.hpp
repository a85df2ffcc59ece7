// The request message a parent sends in every packet, and its decoder.
//
//   message Request        { string url = 1; Transformation transformation = 2; }
//   message Transformation { repeated Effect effects = 1; float position = 2;
//                            float rotation = 3; float insets_top = 4;
//                            float insets_left = 5; float insets_right = 6;
//                            float insets_bottom = 7; int32 flip_mode = 8; }
//   message Effect         { }
//
// Proto3: scalars have no presence, `transformation` does. Unknown fields are
// validated and dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kiln {

// An effect carries no data, so a list of effects is kept as its length.
struct Effect {
  friend bool operator==(Effect, Effect) = default;
};

struct Transformation {
  std::uint64_t effects = 0;
  float position = 0.0f;
  float rotation = 0.0f;
  float insets_top = 0.0f;
  float insets_left = 0.0f;
  float insets_right = 0.0f;
  float insets_bottom = 0.0f;
  std::int32_t flip_mode = 0;

  // Field-wise, so NaN never equals NaN; tests compare bit patterns themselves.
  friend bool operator==(const Transformation&, const Transformation&) = default;
};

// A decoded request does not copy its url: `url` points into the packet body
// it was decoded from, which outlives it (the request loop drops the request
// before the body). A 64 MiB url then costs no second 64 MiB.
struct Request {
  std::string_view url;  // valid UTF-8, inside the decoded body
  std::optional<Transformation> transformation;

  friend bool operator==(const Request&, const Request&) = default;
};

// Why a body did not decode. `stack` names the fields that were being decoded
// when it failed, innermost first, as (message name, field name); both are
// static literals.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Decodes a whole packet body as one Request. Reads the body once, front to
// back, and copies nothing out of it: the url is a view into it.
Result<Request, DecodeError> decode_request(std::span<const std::uint8_t> body);

}  // namespace kiln
