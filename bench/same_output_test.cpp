// The same-output reference against the real worker: the same packets in,
// the same standard output bytes, standard error lines and exit status out.
// Its figures in kiln-worker-bench mean "the worker's work without its
// threads" only while this holds.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/worker_process.hpp"

namespace kiln::testing {
namespace {

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string bytes_field(int field, std::string_view bytes) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(bytes.size()) +
         std::string(bytes);
}

std::string float_field(int field, float value) {
  std::string out = varint(static_cast<std::uint64_t>(field) << 3 | 5);
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(bits >> shift));
  return out;
}

std::string varint_field(int field, std::uint64_t value) {
  return varint(static_cast<std::uint64_t>(field) << 3) + varint(value);
}

// A url of every kind of character the text form treats apart, a
// transformation of unusual floats and a negative flip mode, and unknown
// fields the decoder drops.
std::string unusual_request() {
  const std::string url =
      "a\"b\\c\td\r\n\x01\x7F"
      "caf\xC3\xA9 e\xCC\x81 \xE5\x86\x99 \xF0\x9F\x98\x80 \xE2\x80\x8B\xEF\xBB\xBF";
  const std::string transformation =
      bytes_field(1, "") + bytes_field(1, "") + float_field(2, -0.0f) +
      float_field(3, std::numeric_limits<float>::quiet_NaN()) +
      float_field(4, std::numeric_limits<float>::infinity()) +
      float_field(5, std::numeric_limits<float>::denorm_min()) + float_field(6, 1e-7f) +
      float_field(7, 3.4028235e38f) + varint_field(8, static_cast<std::uint64_t>(-7));
  return bytes_field(1, url) + varint_field(15, 300) + bytes_field(2, transformation) +
         bytes_field(99, "ignored");
}

std::string many(std::string_view one_packet, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += one_packet;
  return out;
}

struct Case {
  const char* name;
  std::string input;
  int status;  // the worker's: 1 when a read ends it, 101 when it stops
};

std::vector<Case> cases() {
  const std::string typical = packet(kRequestBody);
  return {
      {"no request", "", 1},
      {"one request", typical, 1},
      {"empty body", packet(""), 1},
      {"unusual request", packet(unusual_request()), 1},
      {"long url, logged in pieces", packet(bytes_field(1, std::string(1 << 20, 'u'))), 1},
      {"many requests written ahead", many(typical, 500) + packet(unusual_request()), 1},
      {"input ends inside a header", typical + header(12).substr(0, 3), 1},
      {"input ends inside a body", typical + header(12) + "\x0A\x01", 1},
      {"malformed request", typical + packet("\x0A\x01\xFF"), 101},
      {"impossible length", typical + header(std::uint64_t{1} << 63), 101},
  };
}

WorkerExit run(const std::string& executable, const std::string& input) {
  WorkerOptions options;
  options.executable = executable;
  WorkerProcess process(options);
  process.write(input);
  return process.finish();
}

TEST(SameOutputReference, AnswersAsTheWorkerDoes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const WorkerExit worker = run(default_worker_path(), c.input);
    const WorkerExit reference = run(KILN_SAME_OUTPUT_REFERENCE_PATH, c.input);
    EXPECT_EQ(worker.exit_status, c.status);
    EXPECT_EQ(reference.exit_status, worker.exit_status);
    EXPECT_EQ(reference.signal, worker.signal);
    EXPECT_TRUE(reference.out == worker.out) << "standard output differs";
    // An abnormal stop's diagnostic included: the reference stops in the
    // worker's own code, at the same source line.
    EXPECT_EQ(reference.err_lines(), worker.err_lines());
  }
}

}  // namespace
}  // namespace kiln::testing
