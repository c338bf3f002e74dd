// Steps of the statistics below their public operations: not part of what the core
// offers its callers; the C++ tests reach them here.
#pragma once

#include <cstdint>
#include <vector>

#include "libtav/records.hpp"

namespace zu {

// Inverse of the standard normal distribution function (rational approximation).
double normal_quantile(double q);

// The pooled lagged cross-covariance of one lag, written into entry `lag` of `result`.
void lag_statistics(const std::vector<arma::mat>& conversations, arma::uword p, std::int32_t lag,
                    std::int32_t min_overlap, WindowResult& result);

}  // namespace zu
