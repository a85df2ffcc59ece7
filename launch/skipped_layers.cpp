/*
 * Turns the layers a confined child went without into one log line and into a plain list of their
 * names, both in the given order.
 */
#include "launch/skipped_layers.hpp"

namespace pictor_kiln::detail {

std::string skipped_line(const std::vector<SkippedLayer>& skipped) {
  // An empty result means no line at all, not a bare newline.
  if (skipped.empty()) return {};
  std::string line = "kiln-launch: confinement skipped: ";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    line.append(skipped[i].layer);
    const bool last = i + 1 == skipped.size();
    // Only adjacent entries share a reason's parenthesis: {a,x},{b,x},{c,y} gives "a, b (x); c
    // (y)", while {a,x},{c,y},{b,x} repeats x.
    if (!last && skipped[i + 1].reason == skipped[i].reason) {
      line.append(", ");
      continue;
    }
    line.append(" (").append(skipped[i].reason).append(")");
    if (!last) line.append("; ");
  }
  return line + "\n";
}

std::vector<std::string> skipped_names(const std::vector<SkippedLayer>& skipped) {
  std::vector<std::string> names;
  names.reserve(skipped.size());
  for (const SkippedLayer& entry : skipped) names.push_back(entry.layer);
  return names;
}

}  // namespace pictor_kiln::detail
