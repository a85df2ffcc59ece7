// A FieldWriter schema (see field_writer.hpp) read off the field table (see
// message_fields.hpp), so that the request's encoder writes every message the
// table describes without listing its fields again. A float is left out only
// when all its bits are zero: -0.0 is written, as libprotobuf writes it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "pictor_kiln/protocol/field_writer.hpp"
#include "pictor_kiln/protocol/message_fields.hpp"

namespace kiln::wire {

struct TableSchema {
  template <class W, class M>
  static void write(W& w, const M& message) {
    fields::for_each_field_at<M>([&](auto at) {
      constexpr const auto& field = decltype(at)::field;
      using Descriptor = std::decay_t<decltype(field)>;
      const auto& held = message.*field.member;
      using Member = std::decay_t<decltype(held)>;
      constexpr auto number = static_cast<std::uint32_t>(field.number);
      if constexpr (fields::IsOneof<Descriptor>::value) {
        if (const auto* set = fields::field_alternative(field, held)) w.message(number, *set);
      } else if constexpr (fields::IsVector<Member>::value) {
        for (const auto& element : held) w.message(number, element);
      } else if constexpr (fields::IsOptional<Member>::value) {
        w.message(number, held);
      } else if constexpr (std::is_same_v<Member, std::string>) {
        w.bytes(number, held);
      } else if constexpr (std::is_same_v<Member, float>) {
        w.float32_unless_positive_zero(number, held);
      } else if constexpr (std::is_same_v<Member, bool>) {
        w.boolean(number, held);
      } else if constexpr (std::is_same_v<Member, std::int32_t>) {
        w.int32(number, held);
      } else {
        static_assert(std::is_same_v<Member, std::uint32_t>, "a kind the wire writer lacks");
        w.uint32(number, held);
      }
    });
  }
};

}  // namespace kiln::wire
