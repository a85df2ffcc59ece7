#include "cpu_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace pictor_kiln::detail {
namespace {

// A whole number that is the entire text.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::size_t> cpus_of_cpu_max(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(cpu_max.substr(0, space));
  const auto period = whole_number(cpu_max.substr(space + 1));
  // "max" fails as a number, and means no quota; so does anything garbled.
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::min<std::uint64_t>(cpus, SIZE_MAX));
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  constexpr std::string_view kV2Prefix = "0::";
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size()
                                                                 : end + 1);
    if (line.substr(0, kV2Prefix.size()) != kV2Prefix) continue;
    const std::string_view path = line.substr(kV2Prefix.size());
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A cgroup outside this process's cgroup namespace shows as "/../..":
    // its files are not under the root this process sees.
    if (path.find("/..") != std::string_view::npos) return std::nullopt;
    return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::size_t> cgroup_cpu_limit(const std::string& proc_self_cgroup,
                                            const std::string& cgroup_root) {
  const auto listing = file_text(proc_self_cgroup);
  if (!listing) return std::nullopt;
  auto path = cgroup_v2_path(*listing);
  if (!path) return std::nullopt;
  std::optional<std::size_t> lowest;
  // Each cgroup's quota bounds everything beneath it, so the lowest on the
  // way up is the one that holds.
  for (;;) {
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    const std::string folder = *path == "/" ? cgroup_root : cgroup_root + *path;
    if (const auto text = file_text(folder + "/cpu.max")) {
      if (const auto cpus = cpus_of_cpu_max(*text))
        lowest = std::min(lowest.value_or(*cpus), *cpus);
    }
    if (*path == "/") break;
    path->erase(path->rfind('/'));
    if (path->empty()) *path = "/";
  }
  return lowest;
}

}  // namespace pictor_kiln::detail
