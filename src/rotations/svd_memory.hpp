// What the rotations share of the SVD rotation: its peak memory, and its leading axes
// alone.
#pragma once

#include <armadillo>

namespace zu::detail {

// Bytes that tav_svd of an n x p matrix takes at its peak, its caller's copy included.
double svd_peak_bytes(arma::uword n, arma::uword p);

// The min(n, p) principal axes of an n x p matrix (p x min(n, p)) and their variances
// s^2 / (n - 1), with the checks and messages of tav_svd, from the thin decomposition.
void leading_axes(const arma::mat& points, arma::mat& axes, arma::vec& eigenvalues);

}  // namespace zu::detail
