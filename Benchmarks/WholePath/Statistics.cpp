/*
 * Turns repeated measurements into table text: a nearest-rank quantile over a sorted copy of the
 * samples, and fixed-decimal formatting through snprintf that the spread, ratio and verdict cells
 * build on.
 */
#include "Statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorlin::bench {

double Statistics::quantile(std::vector<double> samples, double q) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // For q = 0.5 and 5 samples the rank is ceil(2.5) = 3, the middle value; with 4 samples it is
    // ceil(2.0) = 2, the lower of the two middle values. A q of 0 gives rank 0, which the clamp
    // lifts to 1, the smallest sample.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

std::string Statistics::ratio(double ours, double theirs) {
    return theirs > 0 ? fixed(ours / theirs, 2) + "x" : "n/a";
}

std::string Statistics::verdict(bool met) {
    return met ? "met" : "missed";
}

std::string Statistics::fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string Statistics::spread(const std::vector<double>& samples, int digits) {
    if (samples.empty())
        return "n/a";
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    if (samples.size() == 1)
        return fixed(samples[0], digits);
    // The median goes through quantile, so an even count shows the lower middle value, not an
    // average.
    return fixed(median(samples), digits) + " (" + fixed(*low, digits) + "–" + fixed(*high, digits) + ")";
}

} // namespace quorlin::bench
