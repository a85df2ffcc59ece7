// Between the library's messages and classes that protoc generates from
// pictor_kiln.proto, for a parent that already holds generated messages.
//
// The functions are templates over the generated classes, so this header
// includes no generated header and the library links no libprotobuf: the
// caller's own classes, from the caller's own protoc and libprotobuf, are
// used. The schema's package puts them in pictor_kiln::proto, apart from the
// library's own messages.
//
//   pictor_kiln::proto::Request held;
//   held.set_url("file:///photos/cat.jpg");
//   auto reply = worker.send(pictor_kiln::request_from_protobuf(held));
//   pictor_kiln::proto::Response out;
//   if (reply) pictor_kiln::to_protobuf(reply.value(), out);
//
// Unknown fields a generated message carries are not kept.
//
// The copying is written out field by field: a generated class's accessors
// (set_rotation, mutable_data) are named per field, which no table of member
// pointers can name, and going through libprotobuf's reflection instead would
// shut out the lite runtime. client_messages_test checks every field.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "pictor_kiln/messages.hpp"

namespace pictor_kiln {

namespace protobuf_detail {

template <class Generated>
void properties_to(const ItemProperties& in, Generated& out) {
  out.set_field_1(in.field_1);
  out.set_field_2(in.field_2);
  out.set_field_3(in.field_3);
  out.set_field_4(in.field_4);
  out.set_field_5(in.field_5);
  out.set_field_6(in.field_6);
  out.set_field_7(in.field_7);
  out.set_field_8(in.field_8);
  out.set_field_9(in.field_9);
  out.set_field_10(in.field_10);
  out.set_field_11(in.field_11);
  out.set_field_12(in.field_12);
}

template <class Generated>
ItemProperties properties_from(const Generated& in) {
  ItemProperties out;
  out.field_1 = std::string(in.field_1());
  out.field_2 = in.field_2();
  out.field_3 = in.field_3();
  out.field_4 = in.field_4();
  out.field_5 = in.field_5();
  out.field_6 = in.field_6();
  out.field_7 = std::string(in.field_7());
  out.field_8 = std::string(in.field_8());
  out.field_9 = std::string(in.field_9());
  out.field_10 = in.field_10();
  out.field_11 = in.field_11();
  out.field_12 = in.field_12();
  return out;
}

template <class Generated>
void item_to(const ReportItem& in, Generated& out) {
  out.set_payload(in.payload);
  if (const auto* data = std::get_if<ItemData>(&in.state)) {
    auto& data_out = *out.mutable_data();
    if (data->properties) properties_to(*data->properties, *data_out.mutable_properties());
    if (data->note) data_out.mutable_note()->set_payload(data->note->payload);
  } else if (const auto* number = std::get_if<ItemNumber>(&in.state)) {
    out.mutable_number()->set_value(number->value);
  } else if (std::holds_alternative<ItemMark>(in.state)) {
    out.mutable_mark();
  }
}

template <class Generated>
ReportItem item_from(const Generated& in) {
  ReportItem out;
  out.payload = std::string(in.payload());
  if (in.has_data()) {
    ItemData& data = out.state.emplace<ItemData>();
    if (in.data().has_properties()) data.properties = properties_from(in.data().properties());
    if (in.data().has_note()) data.note = ItemNote{std::string(in.data().note().payload())};
  } else if (in.has_number()) {
    out.state = ItemNumber{in.number().value()};
  } else if (in.has_mark()) {
    out.state = ItemMark{};
  }
  return out;
}

}  // namespace protobuf_detail

// Fills a generated Request (cleared first) from `request`.
template <class GeneratedRequest>
void to_protobuf(const Request& request, GeneratedRequest& out) {
  out.Clear();
  out.set_url(request.url);
  if (!request.transformation) return;
  const Transformation& t = *request.transformation;
  auto& t_out = *out.mutable_transformation();
  for (std::size_t i = 0; i < t.effects.size(); ++i) t_out.add_effects();
  t_out.set_position(t.position);
  t_out.set_rotation(t.rotation);
  t_out.set_insets_top(t.insets_top);
  t_out.set_insets_left(t.insets_left);
  t_out.set_insets_right(t.insets_right);
  t_out.set_insets_bottom(t.insets_bottom);
  t_out.set_flip_mode(t.flip_mode);
}

// Fills a generated Response (cleared first) from `response`.
template <class GeneratedResponse>
void to_protobuf(const Response& response, GeneratedResponse& out) {
  out.Clear();
  if (const auto* report = std::get_if<Report>(&response.content)) {
    auto& report_out = *out.mutable_report();
    if (report->item) protobuf_detail::item_to(*report->item, *report_out.mutable_item());
    report_out.set_payload(report->payload);
  } else if (const auto* notice = std::get_if<Notice>(&response.content)) {
    out.mutable_notice()->set_payload(notice->payload);
  }
}

template <class GeneratedRequest>
Request request_from_protobuf(const GeneratedRequest& in) {
  Request out;
  out.url = std::string(in.url());
  if (!in.has_transformation()) return out;
  const auto& t = in.transformation();
  Transformation& t_out = out.transformation.emplace();
  t_out.effects.resize(static_cast<std::size_t>(t.effects_size()));
  t_out.position = t.position();
  t_out.rotation = t.rotation();
  t_out.insets_top = t.insets_top();
  t_out.insets_left = t.insets_left();
  t_out.insets_right = t.insets_right();
  t_out.insets_bottom = t.insets_bottom();
  t_out.flip_mode = t.flip_mode();
  return out;
}

template <class GeneratedResponse>
Response response_from_protobuf(const GeneratedResponse& in) {
  Response out;
  if (in.has_report()) {
    Report& report = out.content.emplace<Report>();
    if (in.report().has_item()) report.item = protobuf_detail::item_from(in.report().item());
    report.payload = std::string(in.report().payload());
  } else if (in.has_notice()) {
    out.content = Notice{std::string(in.notice().payload())};
  }
  return out;
}

}  // namespace pictor_kiln
