// What the fake worker logs in the modes that test the bounds on log lines,
// and how much its "grow" request grows it, shared with the tests.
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

// The "grow" request of echo: how much more resident memory it makes.
inline constexpr std::size_t kGrowBytes = std::size_t{64} << 20;

}  // namespace client_test
