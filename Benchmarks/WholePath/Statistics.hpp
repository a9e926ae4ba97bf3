#pragma once

#include <string>
#include <vector>

namespace quorlin::bench {

// Summary figures of repeated measurements.
struct Statistics {
    // The q-quantile (0..1) by nearest rank; 0 for no samples.
    static double quantile(std::vector<double> samples, double q);
    static double median(const std::vector<double>& samples) { return quantile(samples, 0.5); }
    // "median (min-max)" with `digits` decimals.
    static std::string spread(const std::vector<double>& samples, int digits);
    static std::string fixed(double value, int digits);
    // ours / theirs as "1.25x", or "n/a" without a figure to compare with.
    static std::string ratio(double ours, double theirs);
    // A goal's verdict column.
    static std::string verdict(bool met);
};

} // namespace quorlin::bench
