// Summaries of repeated measurements: the median and the spread between the
// first and third quartile, which a few outliers (a VM's stolen time, a
// page-cache refill) cannot move the way they move a mean.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Summary {
  double median = 0;
  double lowerQuartile = 0;
  double upperQuartile = 0;
  std::size_t count = 0;

  // The interquartile range relative to the median, in percent.
  [[nodiscard]] double spreadPercent() const;
};

// Empty samples give a zero Summary with count 0.
Summary summarize(std::vector<double> samples);

}  // namespace bench
