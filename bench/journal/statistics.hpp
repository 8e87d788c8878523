#pragma once
// The fastest of a benchmark's repetitions, reported beside Google
// Benchmark's mean and median: on a shared machine it is the run that other
// work disturbed least.

#include <algorithm>
#include <vector>

namespace journal_bench {

inline double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace journal_bench
