// What the fake worker logs in the modes that test the bounds on log lines,
// shared with the tests that check how those lines arrive.
#pragma once

#include <cstddef>
#include <string_view>

namespace client_test {

// flood-no-newline: runs of "x" with no line feed, then kFloodDoneLine.
inline constexpr int kFloodRuns = 4;
inline constexpr std::size_t kFloodRunBytes = std::size_t{64} << 20;
inline constexpr std::size_t kFloodBytes = kFloodRuns * kFloodRunBytes;
inline constexpr std::string_view kFloodDoneLine = "flood done";

// The "long" request of echo: one line of kLongLinePrefix, then U+20AC (three
// bytes in UTF-8) kLongLineRepeats times.
inline constexpr std::string_view kLongLinePrefix = "[pictor-kiln] long: ";
inline constexpr std::string_view kLongLineUnit = "\xE2\x82\xAC";
inline constexpr std::size_t kLongLineRepeats = 349525;
inline constexpr std::size_t kLongLineBytes =
    kLongLinePrefix.size() + kLongLineRepeats * kLongLineUnit.size();

}  // namespace client_test
