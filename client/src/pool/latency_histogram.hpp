// LatencyHistogram: counts of times in log-scaled buckets, for the pool's
// percentiles, at the cost of one increment per sample and no allocation.
//
// Four buckets per doubling of microseconds: times from 1 µs up to 2^43 µs
// (some 100 days; longer ones land in the last bucket) fit in 168 buckets,
// and a bucket's upper bound is at most 25% above its lower bound, so a
// percentile reported as its bucket's upper bound is never below the true
// value and at most 25% above it. The owner serialises access.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pictor_kiln/pool_stats.hpp"

namespace pictor_kiln::detail {

class LatencyHistogram {
 public:
  void add(std::chrono::steady_clock::duration span) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    ++counts_[bucket_of(us < 1 ? std::uint64_t{1} : static_cast<std::uint64_t>(us))];
    ++samples_;
  }

  std::uint64_t samples() const { return samples_; }

  // The upper bound of the bucket holding the `fraction` quantile (0 < fraction
  // <= 1); zero without samples.
  std::chrono::microseconds quantile(double fraction) const {
    if (samples_ == 0) return std::chrono::microseconds::zero();
    // The rank of the sample wanted, 1-based, rounded up.
    auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(samples_));
    if (static_cast<double>(rank) < fraction * static_cast<double>(samples_)) ++rank;
    if (rank == 0) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::chrono::microseconds(upper_bound(i));
    }
    return std::chrono::microseconds(upper_bound(kBuckets - 1));
  }

  LatencyPercentiles percentiles() const {
    return {quantile(0.50), quantile(0.90), quantile(0.99), samples_};
  }

  // Bucket i covers [lower_bound(i), upper_bound(i)] in whole microseconds.
  static constexpr std::size_t kSubBuckets = 4;
  static constexpr std::size_t kBuckets = 42 * kSubBuckets;

  static constexpr std::size_t bucket_of(std::uint64_t us) {
    // 1, 2 and 3 have buckets of their own; from 4 up, the top bit picks
    // the doubling and the two bits below it the quarter.
    if (us < kSubBuckets) return static_cast<std::size_t>(us) - 1;
    const int top = std::bit_width(us) - 1;  // at least 2
    const std::size_t quarter = static_cast<std::size_t>(us >> (top - 2)) & (kSubBuckets - 1);
    const std::size_t index = static_cast<std::size_t>(top - 1) * kSubBuckets + quarter - 1;
    return index < kBuckets ? index : kBuckets - 1;
  }
  static constexpr std::uint64_t upper_bound(std::size_t index) {
    if (index + 1 < kSubBuckets) return index + 1;
    const std::size_t top = (index + 1) / kSubBuckets + 1;
    const std::uint64_t quarter = (index + 1) % kSubBuckets;
    return ((kSubBuckets + quarter + 1) << (top - 2)) - 1;
  }

 private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t samples_ = 0;
};

}  // namespace pictor_kiln::detail
