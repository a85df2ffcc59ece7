// One description of each message's fields, beside the messages (see
// messages.hpp), for the code that maps them to other forms: the protobuf
// JSON mapping (json_form.hpp), the Python binding's dicts, the request's
// encoder and the response's decoder. A schema change is made in the .proto,
// in messages.hpp and here; the mappings follow.
//
// MessageFields<M>::name is the message's name in the schema, and
// MessageFields<M>::fields is a tuple of one descriptor per field, in
// field-number order: its name in the schema, its lowerCamelCase name (the
// JSON mapping accepts both), its number, its kind and the member of M that
// holds it. A oneof's alternatives are OneofFields on the same std::variant
// member. C++17, no dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pictor_kiln/protocol/messages.hpp"

namespace kiln::fields {

enum class FieldKind { String, Bytes, Int32, Uint32, Float, Bool, Message };

// A field held by a member of its own: a scalar, a std::optional message, or
// a std::vector of messages (a repeated message field).
template <class Message, class Member>
struct Field {
  std::string_view name;
  std::string_view camel_name;
  int number;
  FieldKind kind;
  Member Message::*member;
};

// One alternative of a oneof, held in `member` as the alternative `Alternative`.
template <class Message, class Variant, class Alternative>
struct OneofField {
  std::string_view name;
  std::string_view camel_name;
  int number;
  FieldKind kind;
  Variant Message::*member;
};

template <class Alternative, class Message, class Variant>
constexpr OneofField<Message, Variant, Alternative> oneof(std::string_view name,
                                                          std::string_view camel_name, int number,
                                                          FieldKind kind,
                                                          Variant Message::*member) {
  return {name, camel_name, number, kind, member};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOneof : std::false_type {};
template <class M, class V, class A>
struct IsOneof<OneofField<M, V, A>> : std::true_type {};

// The kind a member of type T holds.
template <class T>
constexpr FieldKind kind_of_member(FieldKind declared) {
  if constexpr (std::is_same_v<T, float>) {
    return FieldKind::Float;
  } else if constexpr (std::is_same_v<T, bool>) {
    return FieldKind::Bool;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return FieldKind::Int32;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return FieldKind::Uint32;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Both are std::string: the table says which.
    return declared == FieldKind::Bytes ? FieldKind::Bytes : FieldKind::String;
  } else {
    return FieldKind::Message;
  }
}

template <class Message>
struct MessageFields;

template <>
struct MessageFields<pictor_kiln::Effect> {
  static constexpr std::string_view name = "Effect";
  static constexpr std::tuple<> fields{};
};

template <>
struct MessageFields<pictor_kiln::Transformation> {
  static constexpr std::string_view name = "Transformation";
  using M = pictor_kiln::Transformation;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::vector<pictor_kiln::Effect>>{"effects", "effects", 1, FieldKind::Message,
                                                 &M::effects},
      Field<M, float>{"position", "position", 2, FieldKind::Float, &M::position},
      Field<M, float>{"rotation", "rotation", 3, FieldKind::Float, &M::rotation},
      Field<M, float>{"insets_top", "insetsTop", 4, FieldKind::Float, &M::insets_top},
      Field<M, float>{"insets_left", "insetsLeft", 5, FieldKind::Float, &M::insets_left},
      Field<M, float>{"insets_right", "insetsRight", 6, FieldKind::Float, &M::insets_right},
      Field<M, float>{"insets_bottom", "insetsBottom", 7, FieldKind::Float, &M::insets_bottom},
      Field<M, std::int32_t>{"flip_mode", "flipMode", 8, FieldKind::Int32, &M::flip_mode});
};

template <>
struct MessageFields<pictor_kiln::Request> {
  static constexpr std::string_view name = "Request";
  using M = pictor_kiln::Request;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::string>{"url", "url", 1, FieldKind::String, &M::url},
      Field<M, std::optional<pictor_kiln::Transformation>>{"transformation", "transformation", 2,
                                                           FieldKind::Message, &M::transformation});
};

template <>
struct MessageFields<pictor_kiln::ItemProperties> {
  static constexpr std::string_view name = "ItemProperties";
  using M = pictor_kiln::ItemProperties;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::string>{"field_1", "field1", 1, FieldKind::Bytes, &M::field_1},
      Field<M, std::uint32_t>{"field_2", "field2", 2, FieldKind::Uint32, &M::field_2},
      Field<M, std::uint32_t>{"field_3", "field3", 3, FieldKind::Uint32, &M::field_3},
      Field<M, float>{"field_4", "field4", 4, FieldKind::Float, &M::field_4},
      Field<M, float>{"field_5", "field5", 5, FieldKind::Float, &M::field_5},
      Field<M, std::uint32_t>{"field_6", "field6", 6, FieldKind::Uint32, &M::field_6},
      Field<M, std::string>{"field_7", "field7", 7, FieldKind::Bytes, &M::field_7},
      Field<M, std::string>{"field_8", "field8", 8, FieldKind::Bytes, &M::field_8},
      Field<M, std::string>{"field_9", "field9", 9, FieldKind::Bytes, &M::field_9},
      Field<M, float>{"field_10", "field10", 10, FieldKind::Float, &M::field_10},
      Field<M, std::int32_t>{"field_11", "field11", 11, FieldKind::Int32, &M::field_11},
      Field<M, bool>{"field_12", "field12", 12, FieldKind::Bool, &M::field_12});
};

template <>
struct MessageFields<pictor_kiln::ItemNote> {
  static constexpr std::string_view name = "ItemNote";
  using M = pictor_kiln::ItemNote;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::string>{"payload", "payload", 1, FieldKind::Bytes, &M::payload});
};

template <>
struct MessageFields<pictor_kiln::ItemData> {
  static constexpr std::string_view name = "ItemData";
  using M = pictor_kiln::ItemData;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::optional<pictor_kiln::ItemProperties>>{"properties", "properties", 1,
                                                           FieldKind::Message, &M::properties},
      Field<M, std::optional<pictor_kiln::ItemNote>>{"note", "note", 2, FieldKind::Message,
                                                     &M::note});
};

template <>
struct MessageFields<pictor_kiln::ItemNumber> {
  static constexpr std::string_view name = "ItemNumber";
  using M = pictor_kiln::ItemNumber;
  static constexpr auto fields =
      std::make_tuple(Field<M, std::int32_t>{"value", "value", 1, FieldKind::Int32, &M::value});
};

template <>
struct MessageFields<pictor_kiln::ItemMark> {
  static constexpr std::string_view name = "ItemMark";
  static constexpr std::tuple<> fields{};
};

template <>
struct MessageFields<pictor_kiln::ReportItem> {
  static constexpr std::string_view name = "ReportItem";
  using M = pictor_kiln::ReportItem;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::string>{"payload", "payload", 1, FieldKind::Bytes, &M::payload},
      oneof<pictor_kiln::ItemData>("data", "data", 2, FieldKind::Message, &M::state),
      oneof<pictor_kiln::ItemNumber>("number", "number", 3, FieldKind::Message, &M::state),
      oneof<pictor_kiln::ItemMark>("mark", "mark", 4, FieldKind::Message, &M::state));
};

template <>
struct MessageFields<pictor_kiln::Report> {
  static constexpr std::string_view name = "Report";
  using M = pictor_kiln::Report;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::optional<pictor_kiln::ReportItem>>{"item", "item", 1, FieldKind::Message,
                                                       &M::item},
      Field<M, std::string>{"payload", "payload", 2, FieldKind::Bytes, &M::payload});
};

template <>
struct MessageFields<pictor_kiln::Notice> {
  static constexpr std::string_view name = "Notice";
  using M = pictor_kiln::Notice;
  static constexpr auto fields = std::make_tuple(
      Field<M, std::string>{"payload", "payload", 1, FieldKind::Bytes, &M::payload});
};

template <>
struct MessageFields<pictor_kiln::Response> {
  static constexpr std::string_view name = "Response";
  using M = pictor_kiln::Response;
  static constexpr auto fields = std::make_tuple(
      oneof<pictor_kiln::Report>("report", "report", 1, FieldKind::Message, &M::content),
      oneof<pictor_kiln::Notice>("notice", "notice", 2, FieldKind::Message, &M::content));
};

// Calls f(field) for each field of Message, in field-number order.
template <class Message, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, MessageFields<Message>::fields);
}

// The field of Message at index I of its table, as a type whose `field` is a
// constant expression: code made for it has the number, kind and member
// folded in, where a field reached through a reference may be read at run
// time. For the codecs.
template <class Message, std::size_t I>
struct FieldAt {
  static constexpr const auto& field = std::get<I>(MessageFields<Message>::fields);
};

// Both are always inlined, so that what a codec does per field is inlined
// (or not) as if written out by hand.
template <class Message, class F, std::size_t... I>
[[gnu::always_inline]] constexpr void for_each_field_at(F& f, std::index_sequence<I...>) {
  (f(FieldAt<Message, I>{}), ...);
}

// Calls f(FieldAt<Message, I>{}) for each field of Message, in field-number
// order.
template <class Message, class F>
[[gnu::always_inline]] constexpr void for_each_field_at(F&& f) {
  constexpr std::size_t count =
      std::tuple_size_v<std::decay_t<decltype(MessageFields<Message>::fields)>>;
  for_each_field_at<Message>(f, std::make_index_sequence<count>{});
}

// Calls f(field) for the field of Message named `name` (schema or
// lowerCamelCase); false when there is none.
template <class Message, class F>
bool with_field_named(std::string_view name, F&& f) {
  bool found = false;
  for_each_field<Message>([&](const auto& field) {
    if (!found && (name == field.name || name == field.camel_name)) {
      found = true;
      f(field);
    }
  });
  return found;
}

// The table's own checks, at compile time: numbers rise, each camel name is
// its schema name's, and each kind is its member's.
constexpr bool is_camel_form(std::string_view camel, std::string_view name) {
  std::size_t c = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char expected = name[i];
    if (expected == '_' && i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z') {
      expected = static_cast<char>(name[++i] - 'a' + 'A');
    } else if (expected == '_') {
      continue;
    }
    if (c == camel.size() || camel[c++] != expected) return false;
  }
  return c == camel.size();
}

template <class Message>
constexpr bool table_is_sound() {
  bool sound = true;
  int last_number = 0;
  for_each_field<Message>([&](const auto& field) {
    using Descriptor = std::decay_t<decltype(field)>;
    sound = sound && field.number > last_number && is_camel_form(field.camel_name, field.name);
    last_number = field.number;
    if constexpr (IsOneof<Descriptor>::value) {
      sound = sound && field.kind == FieldKind::Message;
    } else {
      using Member = std::decay_t<decltype(std::declval<Message&>().*field.member)>;
      sound = sound && kind_of_member<Member>(field.kind) == field.kind;
    }
  });
  return sound;
}

static_assert(table_is_sound<pictor_kiln::Request>());
static_assert(table_is_sound<pictor_kiln::Transformation>());
static_assert(table_is_sound<pictor_kiln::Response>());
static_assert(table_is_sound<pictor_kiln::Report>());
static_assert(table_is_sound<pictor_kiln::ReportItem>());
static_assert(table_is_sound<pictor_kiln::ItemData>());
static_assert(table_is_sound<pictor_kiln::ItemProperties>());
static_assert(table_is_sound<pictor_kiln::ItemNote>());
static_assert(table_is_sound<pictor_kiln::ItemNumber>());
static_assert(table_is_sound<pictor_kiln::Notice>());

// The alternative a OneofField names, when it is the one set.
template <class M, class V, class A>
const A* field_alternative(const OneofField<M, V, A>&, const V& variant) {
  return std::get_if<A>(&variant);
}
template <class M, class V, class A>
A& set_field_alternative(const OneofField<M, V, A>&, V& variant) {
  if (A* set = std::get_if<A>(&variant)) return *set;
  return variant.template emplace<A>();
}

// Walks the fields `message` shows, in field-number order, for a printer:
//   sink.scalar(field, value)       every scalar field, default or not
//   sink.begin_message(field) ... sink.end_message()
//                                   a message field that is set, or the set
//                                   alternative of a oneof
//   sink.begin_list(field) ... sink.end_list()
//                                   a repeated field, its messages in between,
//                                   each as sink.begin_element() ... end_message()
template <class Message, class Sink>
void print_fields(const Message& message, Sink& sink) {
  for_each_field<Message>([&](const auto& field) {
    using Descriptor = std::decay_t<decltype(field)>;
    const auto& held = message.*field.member;
    using Member = std::decay_t<decltype(held)>;
    if constexpr (IsOneof<Descriptor>::value) {
      using Alternative = std::decay_t<decltype(*field_alternative(field, held))>;
      if (const Alternative* set = field_alternative(field, held)) {
        sink.begin_message(field);
        print_fields(*set, sink);
        sink.end_message();
      }
    } else if constexpr (IsOptional<Member>::value) {
      if (held) {
        sink.begin_message(field);
        print_fields(*held, sink);
        sink.end_message();
      }
    } else if constexpr (IsVector<Member>::value) {
      sink.begin_list(field);
      for (const auto& element : held) {
        sink.begin_element();
        print_fields(element, sink);
        sink.end_message();
      }
      sink.end_list();
    } else {
      sink.scalar(field, held);
    }
  });
}

}  // namespace kiln::fields
