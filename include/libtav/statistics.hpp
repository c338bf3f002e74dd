// Statistics: correlation of points and centroids, conversation-window analysis.
#pragma once

#include <cstdint>
#include <vector>

#include "libtav/records.hpp"

namespace zu {

// Per dimension (r, lower, upper): correlation of the pairwise differences of the
// points with those of the centroids, with a Fisher-z interval at conf_level.
arma::mat tav_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level);

// Per dimension, Spearman's rank correlation of the pairwise differences of the points
// with those of the centroids (the earlier row minus the later row). Every pair when
// there are at most max_exact_pairs, else sample_pairs pairs drawn with the seed.
struct PairSpearman {
    arma::vec rho;             // one per dimension; NaN where either side is constant
    arma::vec standard_error;  // of a sampled rho about the all-pairs value; 0 when exact
    std::int64_t pairs = 0;    // the pairs used
    bool sampled = false;
};
PairSpearman pairwise_spearman(const arma::mat& points, const arma::mat& centroids,
                               std::int64_t max_exact_pairs, std::int64_t sample_pairs,
                               std::uint64_t seed);

// Per dimension and per row of `weights` (one weight per unit, as a bootstrap's
// multiplicities), Spearman's rank correlation of the points' pairwise differences with
// the centroids' over the pairs (first[k], second[k]) of two different units, each pair
// taken in both orders and weighted by the product of its units' weights, so that the
// order of the units cannot change it. Ties share their average rank. Result:
// rows of weights x dimensions; NaN where either ranking has no spread.
arma::mat pair_spearman_resamples(const arma::mat& points, const arma::mat& centroids,
                                  const std::vector<std::int64_t>& first,
                                  const std::vector<std::int64_t>& second,
                                  const arma::mat& weights);

// The difference of group means per column of `values` under permutations first ...
// first + count - 1 of the stream of `seed` (k x count, one column per permutation).
// Independent groups: the rows are group a's n_a units then group b's; each permutation
// relabels n_a rows at random as group a. Paired: the rows are pair differences; each
// permutation flips the sign of every row at random and takes their mean.
arma::mat permuted_differences(const arma::mat& values, std::int64_t n_a, std::uint64_t seed,
                               std::int64_t first, std::int64_t count, bool paired);

// Welch's t per column of `values` under permutations first ... first + count - 1 of
// the stream of `seed`, the same relabellings permuted_differences draws for the seed
// (k x count). Independent groups: the rows are group a's n_a units then group b's (at
// least two each). Paired: the rows are pair differences, their signs flipped at random,
// and the statistic is the paired t. A relabelling without spread gives 0 where it gives
// no difference and +-inf where it does.
arma::mat permuted_t(const arma::mat& values, std::int64_t n_a, std::uint64_t seed,
                     std::int64_t first, std::int64_t count, bool paired);

// The same statistics under given relabellings: column j of `labels` (n x m) puts row r
// in group a (1) or b (0), or, paired, gives pair r the sign +1 or -1 (k x m).
arma::mat relabelled_t(const arma::mat& values, const arma::mat& labels, bool paired);

// Pooled lagged cross-covariance per lag 0 ... max_window, its peak and decay.
WindowResult conversation_window(const std::vector<arma::mat>& conversations,
                                 std::int32_t max_window, std::int32_t min_overlap);

}  // namespace zu
