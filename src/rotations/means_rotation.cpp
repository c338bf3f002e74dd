#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "blas_memory.hpp"
#include "libtav/rotations.hpp"

namespace zu {

namespace {

// A mean difference at most this many times the scale of the centred data is rounding
// noise of the means (or of an earlier deflation), not a direction of the data.
constexpr double negligible_difference = 1e-12;

}  // namespace

RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs) {
    if (group_pairs.empty()) throw std::runtime_error("Unable to rotate without 2 groups.");

    const arma::uword k = group_pairs.size();
    // The centred, progressively deflated data and its update, and the axes found.
    // The rows of the largest group pair are gathered to take their means.
    const double n = static_cast<double>(points.n_rows), p = static_cast<double>(points.n_cols);
    double pair_rows = 0.0;
    for (const GroupPair& pair : group_pairs)
        pair_rows = std::max(pair_rows, static_cast<double>(pair.a.n_elem + pair.b.n_elem));
    detail::require_memory_with_blas("means_rotation",
                           sizeof(double) * (2.0 * n * p + p * static_cast<double>(k) +
                                             pair_rows * p));
    // The working data: centred, then deflated by every axis found so far, so that each
    // contrast is taken orthogonal to the earlier ones.
    arma::mat working = points.each_row() - arma::mean(points, 0);
    // The scale of the centred data: its largest magnitude. Where that is not finite
    // only an exactly zero difference counts as one without a direction.
    double scale = working.is_empty() ? 0.0 : arma::abs(working).max();
    if (!std::isfinite(scale)) scale = 0.0;
    arma::mat W(points.n_cols, k, arma::fill::zeros);
    std::vector<std::string> labels;
    labels.reserve(k);

    for (arma::uword i = 0; i < k; ++i) {
        const arma::rowvec mean_a = arma::mean(working.rows(group_pairs[i].a), 0);
        const arma::rowvec mean_b = arma::mean(working.rows(group_pairs[i].b), 0);
        const arma::vec diff = (mean_a - mean_b).t();
        // Pairs are numbered from 1, as their axes are labelled.
        const std::string pair = "group pair " + std::to_string(i + 1);
        if (!diff.is_finite())
            detail::throw_invalid("means_rotation", pair + " has a non-finite mean difference");
        // norm() rescales where the plain sum of squares would overflow or underflow.
        const double length = arma::norm(diff);
        // A zero difference has no direction; dividing by it would fill the rotation with
        // NaN, and normalising rounding noise would make an axis of nothing in the data.
        if (length == 0.0 || length <= negligible_difference * scale)
            detail::throw_invalid("means_rotation", pair + " has a zero-length mean difference");
        const arma::vec axis = diff / length;
        working = deflate(working, axis);
        W.col(i) = axis;
        labels.push_back("MR" + std::to_string(i + 1));
    }
    return orthogonal_svd(working, W, labels);
}

}  // namespace zu
