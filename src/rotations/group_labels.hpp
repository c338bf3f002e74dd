// Group labels read from a target variable, shared by the generalized means rotation
// and its direction finder.
#pragma once

#include <armadillo>
#include <cmath>
#include <limits>

namespace zu::detail {

// A target value as a group label: truncated toward zero; negative, NaN and infinite
// values give group 0, and values past the range of labels belong to no group.
inline arma::uword group_label(double value) {
    if (!std::isfinite(value) || !(value >= 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<arma::uword>::max();
    return static_cast<arma::uword>(value);
}

}  // namespace zu::detail
