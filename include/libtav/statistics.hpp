// Statistics: correlation of points and centroids, conversation-window analysis.
#pragma once

#include <cstdint>
#include <vector>

#include "libtav/records.hpp"

namespace zu {

// Inverse of the standard normal distribution function (rational approximation).
double normal_quantile(double q);

// Per dimension (r, lower, upper): correlation of the pairwise differences of the
// points with those of the centroids, with a Fisher-z interval at conf_level.
arma::mat tav_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level);

// Pooled lagged cross-covariance per lag 0 ... max_window, its peak and decay.
WindowResult conversation_window(const std::vector<arma::mat>& conversations,
                                 std::int32_t max_window, std::int32_t min_overlap);
void lag_statistics(const std::vector<arma::mat>& conversations, arma::uword p, std::int32_t lag,
                    std::int32_t min_overlap, WindowResult& result);

}  // namespace zu
