// Ratios between two executables measured in the same repetitions, as the
// bench tables show them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_clock.hpp"

namespace kiln::bench {

// The repetitions' own ratios of `over` / `under`, in the order taken: the
// two of one repetition ran seconds apart, so their ratio is less disturbed
// by a machine whose load changes from one repetition to the next.
inline std::vector<double> ratios(const std::vector<double>& over,
                                  const std::vector<double>& under) {
  std::vector<double> each;
  for (std::size_t rep = 0; rep < over.size() && rep < under.size(); ++rep) {
    if (under[rep] > 0) each.push_back(over[rep] / under[rep]);
  }
  return each;
}

// "1.04x [0.98-1.10]" (Markdown: "1.04× (0.98–1.10)"): the median of the
// repetitions' ratios, then the lowest and the highest of them (left out for
// a single repetition).
inline std::string format_ratios(const std::vector<double>& each, bool markdown) {
  if (each.empty()) return "-";
  const char* times = markdown ? "\u00d7" : "x";
  std::array<char, 96> text{};
  if (each.size() == 1) {
    std::snprintf(text.data(), text.size(), "%.2f%s", each.front(), times);
    return text.data();
  }
  const auto [low, high] = std::minmax_element(each.begin(), each.end());
  if (markdown) {
    std::snprintf(text.data(), text.size(), "%.2f%s (%.2f\u2013%.2f)", median(each), times, *low,
                  *high);
  } else {
    std::snprintf(text.data(), text.size(), "%.2f%s [%.2f-%.2f]", median(each), times, *low, *high);
  }
  return text.data();
}

}  // namespace kiln::bench
