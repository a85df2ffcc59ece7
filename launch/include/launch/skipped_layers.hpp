// Best effort: the confinement layers and limits a start goes without, and
// why. The same names on every platform and in both places they are told:
// the child's first log line, and the list a start hands back to its caller
// (which the pool's statistics gather).
#pragma once

#include <string>
#include <vector>

namespace pictor_kiln::detail {

// The layers, as pictor_kiln/confinement.hpp describes them. Limits are
// named by their Confinement fields ("max_processes", ...).
inline constexpr const char* kNetworkNamespaceLayer = "network namespace";
inline constexpr const char* kLandlockLayer = "Landlock";
inline constexpr const char* kLandlockScopingLayer = "Landlock scoping";
inline constexpr const char* kCapabilitiesLayer = "capabilities";
inline constexpr const char* kSystemCallFilterLayer = "system call filter";

struct SkippedLayer {
  std::string layer;
  std::string reason;  // a few words on why
};

// "kiln-launch: confinement skipped: Landlock (Landlock is not available in
// this kernel); ...\n": neighbours that share a reason are listed together
// before it. Empty when nothing was skipped.
std::string skipped_line(const std::vector<SkippedLayer>& skipped);

// Their names alone, in order.
std::vector<std::string> skipped_names(const std::vector<SkippedLayer>& skipped);

}  // namespace pictor_kiln::detail
