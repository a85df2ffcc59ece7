#include "engine/worker_stdout.hpp"

namespace pictor_kiln::detail {

LineScan scan_line(std::string_view buffered, std::size_t max_length) {
  const std::size_t end = buffered.find('\n');
  if (end == std::string_view::npos) {
    const auto state =
        buffered.size() > max_length ? LineScan::State::TooLong : LineScan::State::NeedMore;
    return {state, {}, 0};
  }
  std::string_view line = buffered.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > max_length) return {LineScan::State::TooLong, {}, 0};
  return {LineScan::State::Line, line, end + 1};
}

ReplyScan scan_reply(std::string_view buffered, std::uint64_t max_body) {
  if (buffered.size() < kiln::kPacketHeaderSize) return {};
  // Where a header is due, the worker writes its destructor line instead when
  // it stops. Read as a length, these 8 bytes would announce some 7.6e18
  // bytes, so they cannot begin a real reply.
  if (buffered.starts_with(kiln::kDestructorLine.substr(0, kiln::kPacketHeaderSize))) {
    return {ReplyScan::State::Ending, {}, 0, 0};
  }
  const std::uint64_t announced = kiln::decode_packet_header(buffered.data());
  if (announced > max_body) return {ReplyScan::State::TooLarge, {}, 0, announced};
  const std::size_t body_size = static_cast<std::size_t>(announced);
  if (buffered.size() - kiln::kPacketHeaderSize < body_size)
    return {ReplyScan::State::NeedMore, {}, 0, announced};
  return {ReplyScan::State::Packet, buffered.substr(kiln::kPacketHeaderSize, body_size),
          kiln::kPacketHeaderSize + body_size, announced};
}

}  // namespace pictor_kiln::detail
