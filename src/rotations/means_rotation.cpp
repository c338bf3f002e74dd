#include <cmath>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "libtav/rotations.hpp"

namespace zu {

RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs) {
    if (group_pairs.empty()) throw std::runtime_error("Unable to rotate without 2 groups.");

    const arma::uword k = group_pairs.size();
    // The working data: centred, then deflated by every axis found so far, so that each
    // contrast is taken orthogonal to the earlier ones.
    arma::mat D = points.each_row() - arma::mean(points, 0);
    arma::mat W(points.n_cols, k, arma::fill::zeros);
    std::vector<std::string> labels;
    labels.reserve(k);

    for (arma::uword i = 0; i < k; ++i) {
        const arma::rowvec mean_a = arma::mean(D.rows(group_pairs[i].a), 0);
        const arma::rowvec mean_b = arma::mean(D.rows(group_pairs[i].b), 0);
        const arma::vec diff = (mean_a - mean_b).t();
        // Pairs are numbered from 1, as their axes are labelled.
        const std::string pair = "group pair " + std::to_string(i + 1);
        if (!diff.is_finite())
            detail::throw_invalid("means_rotation", pair + " has a non-finite mean difference");
        // norm() rescales where the plain sum of squares would overflow or underflow.
        const double len = arma::norm(diff);
        // A zero difference has no direction; dividing by it would fill the rotation with NaN.
        if (len == 0.0)
            detail::throw_invalid("means_rotation", pair + " has a zero-length mean difference");
        const arma::vec axis = diff / len;
        D = deflate(D, axis);
        W.col(i) = axis;
        labels.push_back("MR" + std::to_string(i + 1));
    }
    return orthogonal_svd(D, W, labels);
}

}  // namespace zu
