// Fuzz entry for the request decoder: any body must decode or fail with a
// DecodeError, and either outcome's text form must stay one line of valid
// UTF-8, since that is what the worker writes to its log.
#include <cstddef>
#include <cstdint>
#include <span>

#include "messages/text_form.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = kiln::decode_request(data, size);
  kiln::TextBuffer text;
  if (result) {
    kiln::append_text(text, *result);
  } else {
    if (result.error().description.empty() || result.error().stack.size() > 3) __builtin_trap();
    kiln::append_text(text, result.error());
  }
  if (text.view().find('\n') != std::string_view::npos) __builtin_trap();
  if (!kiln::utf8::is_valid(text.view())) __builtin_trap();
  return 0;
}
