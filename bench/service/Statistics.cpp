/*
 * Sorts the samples once, then interpolates the median and both quartiles from that order.
 */
#include "Statistics.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// Linear interpolation between the closest ranks of sorted values.
double quantile(const std::vector<double>& sorted, double q) {
  // Needs a non-empty vector, as size() - 1 would wrap; for 10, 20, 30, 40 and q = 0.25, position
  // 0.75 gives 17.5.
  const double position = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  // Stays in range when position is the last rank, as with a single sample.
  const auto above = std::min(below + 1, sorted.size() - 1);
  const double fraction = position - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

}  // namespace

double Summary::spreadPercent() const {
  // A zero or negative median gives 0, avoiding the division.
  return median > 0 ? (upperQuartile - lowerQuartile) / median * 100.0 : 0.0;
}

Summary summarize(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.count = samples.size();
  summary.median = quantile(samples, 0.5);
  summary.lowerQuartile = quantile(samples, 0.25);
  summary.upperQuartile = quantile(samples, 0.75);
  return summary;
}

}  // namespace bench
