// Rotations of the space of unit points. Every rotation returns a RotationResult.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libtav/records.hpp"

namespace zu {

// Principal axes of the points as passed in (no centring), variances s^2 / (n - 1).
RotationResult tav_svd(const arma::mat& points);

// The principal axes of the thin decomposition: the p x r leading axes of an n x p
// matrix, r = min(n, p), with their variances; what tav_svd gives less the axes
// beyond min(n, p), without anything of size p x p.
RotationResult tav_svd_thin(const arma::mat& points);

// tav_svd of the units less the means, for units held one per column (p x n, a C-order
// n x p table read in place) with more units than dimensions: the R of a QR
// decomposition of the centred rows, taken block by block, decomposed in place of them,
// so that no n x p copy is made.
RotationResult tav_svd_centred(const arma::mat& units, const arma::vec& means);

// data - (data * axis) * axis^T.
arma::mat deflate(const arma::mat& data, const arma::vec& axis);

// Named axes orthonormalised by QR, the other axes from an SVD of the complement.
RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels);

// Axes from group-mean contrasts on the progressively deflated, centred points.
RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs);

// Named axes kept as they are, the other axes completed from the deflated data.
RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels);

// "GMR1", then "GMR2" or "SVD2", completed by complete_rotation.
RotationResult generalized_means_rotation(const arma::mat& V, const GeneralizedMeansParams& params);

}  // namespace zu
