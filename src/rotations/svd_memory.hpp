// Peak memory of the SVD rotation, for the rotations that check their own peak first.
#pragma once

#include <armadillo>

namespace zu::detail {

// Bytes that tav_svd of an n x p matrix takes at its peak, its caller's copy included.
double svd_peak_bytes(arma::uword n, arma::uword p);

}  // namespace zu::detail
